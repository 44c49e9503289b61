// The index room: reading the file index (the record cache, the implicit first scan),
// volume scans (one at a time in the whole engine, with their published state),
// applying changed paths to the index and refreshing the rows of the managed links
// whose targets changed. A class over the engine core and the virtual volumes; the
// rooms that follow the index (statistics, activity, thumbnails, the typed-document
// index...) register as its listeners (listener.h). The readers take the main lock
// themselves, so call them without it.
//
// Thread-safe. scan_mu_ and scan_task_mu_ are leaf locks; Apply releases the main lock
// around each file inspection.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/main_lock.h"
#include "app/engine_part.h"
#include "app/events/events.h"
#include "app/index/listener.h"
#include "app/index/recent_writes.h"
#include "app/resolved.h"
#include "base/context.h"
#include "base/error.h"
#include "files/index/record.h"

namespace zar::files {
struct ListingDir;
class Store;
struct KnownContent;
struct ScanTotals;
}  // namespace zar::files
namespace zar::virtualvolume {
struct Caps;
}

namespace zar::app {

class Core;
class VirtualVolumes;
struct ApplyRun;
struct ApplyReport;

// A context value (a TypedDocsIndexed) for the readers that run the first home scan
// themselves (loadOrScan...): called once, on the scan's thread, when that scan has
// indexed the typed documents (their rows are in place; the type store may still be
// making its indexes and syncing) and goes on to inspect the files. Never called when
// the reader runs no scan, or its scan fails before.
extern const base::ContextKey kTypedDocsIndexed;
using TypedDocsIndexed = std::function<void()>;
// A context value (a RowsListed) for the same readers: called once, on a thread of that
// scan, when the rows it removes as gone are known (files::Scanner::OnListed): from then
// on, rows written for paths its walk did not meet stay.
extern const base::ContextKey kRowsListed;
using RowsListed = std::function<void()>;

class FileIndex : public EnginePart {
 public:
  FileIndex(Core& core, VirtualVolumes& virt);
  ~FileIndex() override;

  // Adds a listener, called after those added before it. Only while no scan or Apply
  // runs (the engine adds its own while it is built); the listener outlives the index.
  void addListener(IndexListener& listener);

  // Cancels a running scan and waits for its thread.
  Status Close(CloseDeadline& deadline, const CloseWait& wait) override;

  // One attempt at the record cache (tryLoad): ready is false when the project was
  // never scanned and no scan runs.
  struct IndexLoad {
    std::vector<files::Record> records;
    bool ready = false;
    files::Meta meta;
  };
  // What a folder read gets (indexForFolderRead): the store may be null; dirs is a copy
  // of the directory set, absent when the set was never collected.
  struct FolderReadIndex {
    std::shared_ptr<files::Store> store;
    std::optional<std::set<std::string>> dirs;    // every known folder, without children_of
    // The known child folders, with children_of (null while the folder set was never
    // collected).
    std::shared_ptr<const std::set<std::string, std::less<>>> children;
    bool ready = false;
    bool scanning = false;  // a scan ran when the index was taken
  };
  // A path whose referring link files must be re-resolved; prefix: everything below too.
  struct linkTargetRef {
    std::string path;  // a project path; the canonical form finds targets in every volume
    bool prefix = false;
  };

  // The shared index for reading, running the first home scan when the project was
  // never scanned; "index not ready" when it still is not readable.
  Result<std::shared_ptr<files::Store>> readStore();
  // The record cache of the shared index (all volumes, by volume and path), scanning
  // the home volume first when the project was never scanned.
  Result<std::vector<files::Record>> cachedRecords();
  // readStore with the caller's context for the implicit scan.
  Result<std::shared_ptr<files::Store>> ensureIndexReadable(const base::Context& ctx);
  // cachedRecords with the caller's context, plus the home scan summary.
  Result<std::pair<std::vector<files::Record>, files::Meta>> loadOrScan(const base::Context& ctx);
  // loadOrScan for a caller that reads the cache under mu_ itself: a cache already
  // loaded is not copied out.
  Status ensureLoaded(const base::Context& ctx);
  // One load of the record cache without scanning; takes load_mu_ then mu_. A read of
  // the index stops with ctx's error once ctx ends.
  Result<IndexLoad> tryLoad(const base::Context& ctx = base::Context::Background());
  // The record cache, loading it (under mu_) when absent; no index gives no records.
  Result<std::vector<files::Record>> ensureCacheLocked() REQUIRES(mainLock);
  // The shared index (may be null), a copy of the directory set and readiness. Given
  // the folder of a listing, dirs holds only the keys that can name one of its child
  // folders (files::KnownChildDirs), which spares copying every folder of the volume.
  Result<FolderReadIndex> indexForFolderRead(const files::ListingDir* children_of = nullptr);
  // indexForFolderRead of a listing's folder without asking the store whether it was
  // ever scanned (ready stays false): the caller asks on the reader it lists with.
  Result<FolderReadIndex> indexForFolderListing(const files::ListingDir& children_of);
  // Makes a single-file lookup in the home volume answerable (first scan when needed).
  Status ensureIndexForLookup(const base::Context& ctx);
  // Makes a volume's index readable: a sharded volume never scanned is scanned first.
  Status ensureVolumeIndexReadable(const base::Context& ctx, std::string_view id);
  // Every record of the shared index (scanned first when never scanned) and of every
  // sharded volume, with the shared index's home scan summary.
  Result<std::pair<std::vector<files::Record>, files::Meta>> allIndexedRecords(const base::Context& ctx);
  // The same records without a copy: the record cache's list of the shared index, held
  // as it is, then each sharded volume's rows.
  Result<std::vector<std::shared_ptr<const std::vector<files::Record>>>> indexedRecordLists(
      const base::Context& ctx);
  // Copies the shared index's log back into its file while the engine goes on writing
  // (a scan's frames, before the close would copy them); takes mu_ only to find the store.
  Status checkpointLog();
  // Drops the record cache and raises its generation; takes mu_.
  void invalidateIndexCache();
  // Purges the statistics, executable inspection and typed-view caches on request
  // (none set: all three): the listeners purge theirs first, then the index drops its
  // executable inspection rows.
  Status FlushCache(bool stats, bool inspect, bool types, bool all);
  // The record's hash (else fallback), trimmed and lower-cased.
  static std::string fileHashIdentity(std::string_view fallback, const files::Record& rec);

  // A copy of the scan state (running or last scan).
  app::ScanStatus GetScanStatus() const;
  // A count that moves after every change of the scan state; taken before
  // GetScanStatus, the same count later vouches that the state is still what it gave.
  uint64_t ScanStatusVersion() const { return scan_version_.load(std::memory_order_acquire); }
  // Whether the published state says a scan is running.
  bool scanRunning() const;
  // Runs one scan of the volume on this thread; ErrScanRunning (zero totals) while
  // another scan runs. A failed walk returns the totals it reached with its error.
  // Callers include files/scan/scanner.h for ScanTotals.
  std::pair<files::ScanTotals, Status> ScanVolumeWithOptions(const base::Context& ctx, std::string_view volume,
                                                             const virtualvolume::Caps* caps = nullptr);
  // Starts a scan of the volume on a background thread; false while a scan runs.
  bool StartScanVolume(const base::Context& ctx, std::string_view volume);
  // From now on every scan is refused with ErrScanNeedsWholeEngine: the engine left out
  // the parts a scan inspects with. Called by the engine's Open before any read.
  void leaveOutScans() { scans_left_out_ = true; }

  // Brings the index up to date for changed paths and publishes one "watch" event. A
  // path whose row another process already brought up to date is announced too (as
  // changed, or as removed), unless this engine wrote that row itself: its own writes
  // were announced by their writers.
  Result<IndexEvent> Apply(const base::Context& ctx, const std::vector<std::string>& paths);
  // Apply for many paths of which the caller has just written `written` (canonical or
  // project forms): those files are inspected on a few threads before their turn.
  // Only a hint: a written file that changed again by its turn is inspected in its turn.
  Result<IndexEvent> Apply(const base::Context& ctx, const std::vector<std::string>& paths,
                           const std::set<std::string>& written);
  // Apply, without publishing, for files that lie elsewhere until they are moved to their
  // paths: each pair is a path (canonical or project form) and the regular file that will
  // be moved there as it is (a rename keeps its inode, size and times). The rows written
  // describe those files at those paths before they are there, so the caller tells of
  // them, and writes the index's summary, once they are (Core::commitIndex), and applies
  // the paths again if they never get there. A path whose staged file is no longer where it was (moved in already, or
  // gone) follows what lies at the path. The canonical paths handed in whose rows were
  // written.
  Result<std::vector<std::string>> ApplyStaged(const base::Context& ctx,
                                               const std::vector<std::pair<std::string, std::string>>& files);

  // Inspects the file at path afresh, with the scanner of a scan but no walk hooks (so
  // no plugin runs again), and rewrites only its full-text entry: the index text and
  // the trimmed supplement text, cut to 1 MiB on a character; an entry of a link goes.
  // A project without an index, or a file without a row, changes nothing. The main lock
  // is held only for resolution, the store and the scanner's set-up.
  Status ApplySearchSupplement(const base::Context& ctx, std::string_view path, std::string_view text);

  // ---- For the engine's writers (mu_ held) ----
  // Apply without publishing; mu_ held, released and taken back around each file
  // inspection, so other operations may run meanwhile. known maps canonical paths of
  // files the caller itself has just written and hashed to that hash and description,
  // which spare the inspection a second read of their bytes (files::KnownContent).
  // written, as for Apply: files the caller has just written, inspected on a few threads
  // before their turn.
  Result<IndexEvent> applyLocked(const base::Context& ctx, const std::vector<std::string>& paths,
                                 const std::map<std::string, files::KnownContent>* known = nullptr,
                                 const std::set<std::string>* written = nullptr) REQUIRES(mainLock);
  // applyLocked for files the caller has just rewritten in place: their rows are read
  // afresh even when size and time look unchanged (a rewrite may keep both within the
  // clock's resolution), and the old row stays readable until the new one replaces it,
  // so a reader never finds the file missing while it is being saved.
  Result<IndexEvent> reapplyRewrittenLocked(const base::Context& ctx, const std::vector<std::string>& paths,
                                            const std::map<std::string, files::KnownContent>* known = nullptr)
      REQUIRES(mainLock);
  // Records that the engine removed the row of canonical (and below it) without Apply,
  // so the watcher does not announce that removal a second time.
  void noteRemovedLocked(const std::string& canonical) REQUIRES(mainLock);
  // Re-resolves the managed links in st that point at the targets (mu_ released and
  // taken back around each inspection).
  Status reResolveLinksReferencingTargets(const base::Context& ctx, files::Store& st,
                                          const std::vector<linkTargetRef>& targets) REQUIRES(mainLock);
  // Inspects the link files at paths again and writes their rows into st; a path that
  // does not resolve or no longer exists is skipped. Same lock rule.
  Status reinspectLinksLocked(const base::Context& ctx, files::Store& st, const std::vector<std::string>& paths)
      REQUIRES(mainLock);

 private:
  bool scans_left_out_ = false;  // set once by leaveOutScans, before any scan
  friend struct ScanDriver;
  friend struct ApplyRun;
  // The store and known folders of indexForFolderRead, with whether a scan runs.
  Result<FolderReadIndex> folderReadIndex(const files::ListingDir* children_of);
  // Tells the listeners that a walk wrote its rows (scanWritten).
  void invalidateDerivedCaches();
  // applyLocked; watched: the watcher's paths, whose current rows may be announced.
  Result<IndexEvent> applyPaths(const base::Context& ctx, const std::vector<std::string>& paths,
                                const std::map<std::string, files::KnownContent>* known, bool watched,
                                bool rewritten = false, const std::set<std::string>* written = nullptr,
                                const std::map<std::string, std::string>* staged = nullptr,
                                std::vector<std::string>* staged_rows = nullptr) REQUIRES(mainLock);
  // The event of a call that wrote nothing but found current rows to announce.
  Result<IndexEvent> currentOnlyEvent(const std::vector<ApplyRun>& runs, const ApplyReport& report);
  // A background scan's thread and the cancel of its context: cancelled and joined
  // before the engine's stores and locks go away.
  struct ScanTask {
    base::CancelFunc cancel;
    std::jthread thread;
    ScanTask() = default;
    ScanTask(ScanTask&&) = default;
    ScanTask& operator=(ScanTask&&) = default;
    ~ScanTask();
  };
  bool beginScan();
  app::ScanStatus endScan(const Error* err, const std::vector<std::string>& volumes, const files::ScanTotals& totals);
  std::pair<files::ScanTotals, Status> runScanVolume(const base::Context& ctx, std::string_view volume,
                                                     const virtualvolume::Caps* caps);

  // Expands a virtual volume's root within caps; the number of members indexed.
  Result<int64_t> expandVirtualVolumeRoot(const base::Context& ctx, std::string_view volume,
                                          const virtualvolume::Caps& caps);
  // The listeners' part of one path (mu_ held).
  void notifyIndexedLocked(const IndexedPath& p) REQUIRES(mainLock);
  void notifyDroppedLocked(const resolvedPath& rp, bool prefix) REQUIRES(mainLock);

  Core& core_;
  // The rows this engine wrote lately, guarded by the core's mu_.
  RecentWrites recent_writes_;
  VirtualVolumes& virtual_;
  // In registration order; filled before the engine opens and never changed after, so
  // it is read without a lock.
  std::vector<IndexListener*> listeners_;
  // The one scan state and the scan claim, guarded by scan_mu_ (a leaf lock).
  mutable std::mutex scan_mu_;
  app::ScanStatus scan_state_;
  bool scan_claimed_ = false;
  // Moved under scan_mu_ after each change of scan_state_; read without it.
  std::atomic<uint64_t> scan_version_{0};
  // The background scan thread, guarded by scan_task_mu_ (a leaf lock); last, so it
  // is joined before the state it uses is destroyed.
  std::mutex scan_task_mu_;
  ScanTask scan_task_;
};

}  // namespace zar::app
