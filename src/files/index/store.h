// The file index store: one open SQLite index file (the shared files.sqlite or a volume
// shard) with its records, full-text tables, reference tables, side tables and
// source-change feed. Held by shared_ptr and shared by every thread of the process:
// reads run in parallel on pooled reader connections; every write goes through the
// one writer connection, whose lease is the store's write mutex (`wmu`), inside one
// IMMEDIATE transaction that compacts the feed before it commits. Lock order: the
// writer lease is a leaf; nothing inside it takes another lock of ours.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "base/timefmt.h"
#include "files/index/exeinspect.h"
#include "files/index/feed.h"
#include "files/index/ftsprep.h"
#include "files/index/plugininspectors.h"
#include "files/index/record.h"
#include "files/index/refcheck.h"
#include "files/index/virtualfiles.h"
#include "files/index/volumeindex.h"

namespace zar::files {

// Refusals of the volume operations.
inline const Sentinel ErrHomePurge{"home volume cannot be purged"};
inline const Sentinel ErrHomeRename{"home volume cannot be renamed"};
inline const Sentinel ErrVolumeUnchanged{"volume id unchanged"};

// What a rescan compares a file with: the few columns of its stored row that decide
// whether the file changed, without the rest of the record.
struct ScanRow {
  int64_t Size = 0;
  base::Time Modified;
  bool HeavyDone = false;
  bool Seen = false;  // the scan's own mark: the file was met; the store leaves it false
};

// A stored path with its comparison columns.
struct ScanPathRow {
  std::string Path;
  ScanRow Row;
};

// The bound on the write-ahead log beside an index file open for writing. A server
// keeps the index open for days while copies and scans commit through it; past this
// a commit has the log copied back beside the writer, and the log file stays within
// its cap whenever no reader is in it (base::sqlite::OpenOptions::wal_limit_bytes). Large
// enough that a scan's batches rewrite their pages in the log many times before each
// copy back.
inline constexpr int64_t kIndexWalLimitBytes = int64_t{64} << 20;

// How a read-only store reads its file's pages.
enum class PageReads {
  // Mapped: the first touch of a page costs a page fault, later reads of it nothing.
  Mapped,
  // Through a small page cache whose buffers serve read after read: each page read
  // costs a read call and a copy, and nothing is mapped or allocated afresh. For a
  // process whose reads touch most pages once.
  Once,
};

// When a store opened for writing reads its whole file to find damage.
enum class IndexCheck {
  // Before Open returns: a damaged file fails the open.
  BeforeOpen,
  // On a connection of its own beside the opener's first reads: every write (and any
  // commit) waits for its verdict, and a damaged file fails them, and Checked, with
  // the error BeforeOpen gives, before anything is written. Reads before the verdict
  // answer as a reader would (a damaged page they meet fails them); after a damaged
  // verdict they fail with it too.
  BesideFirstWrite,
};

class ReadMemo;
class FileCheck;
class ChangeWatch;

class Store {
 public:
  // Opens (creating folder, file and schema as needed) and migrates the index at path.
  // An existing file is read whole first: a damaged one fails the open (IsDamaged),
  // with the advice to remove it and scan again (when, IndexCheck tells). A file left
  // by a sound session of this store, unchanged since to the nanosecond of its change
  // times, is not read again (a stamp beside it, "<file>-sound", holds that state).
  static Result<std::shared_ptr<Store>> Open(std::string_view path, IndexCheck check = IndexCheck::BeforeOpen);
  // The verdict of the whole-file check of an open for writing, waited for: ok for a
  // sound file and for stores opened read-only; the damaged-file error otherwise.
  Status Checked() const;
  // Opened for writing without the whole-file read, its stamp vouching for the file.
  bool Vouched() const { return vouched_; }
  // Opens the existing index at path for reading only: no schema, no migration, every
  // write fails with the pool's read-only error. Works where this process may not
  // write the file or its folder. Outdated() tells whether Open would migrate it.
  static Result<std::shared_ptr<Store>> OpenReadOnly(std::string_view path, PageReads reads = PageReads::Mapped);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the pooled handle; later calls fail with the pool's closed error. Idempotent.
  Status Close();
  // Copies what the log holds back into the index file (Conn::CheckpointLog) through a
  // connection of its own, opened on first use: the writer goes on writing meanwhile,
  // and what it commits then is left to the next copy. One copy at a time.
  Status CheckpointLog();
  // The index file this store was opened on.
  const std::string& Path() const { return path_; }
  // Opened by OpenReadOnly.
  bool ReadOnly() const { return read_only_; }
  // Whether reads are worth sharing out among further readers at once. Not for a
  // reading command's store (OpenReadOnly): its process reads once, so a further reader
  // would open for that read alone, and its schema parse and page cache cost more than
  // the reads it would take over.
  bool ParallelReadsPay() const { return !read_only_; }
  // Opened by OpenReadOnly on a file that a migration of Open would still change.
  bool Outdated() const { return outdated_; }
  // Whether the file keeps folder statistics (folderstats.h); a read-only file of an
  // earlier layout does not, and its listings count the file rows instead.
  bool HasFolderStats() const { return folder_stats_; }

  // ---- Package interface for the queries built on this store ----
  // A pooled reader connection (no lock of the store is taken).
  Result<base::sqlite::Pool::Lease> readConn() const;
  // The answers kept for this index's readers (readmemo.h).
  ReadMemo& readMemo() const { return *read_memo_; }
  // A pooled reader connection only when one is idle now; fails at once otherwise. For
  // work that may also run on a connection the caller already holds.
  Result<base::sqlite::Pool::Lease> tryReadConn() const;
  // Runs fn inside one write transaction under the write lease, compacts the feed and
  // commits; fn's error (or the compaction's, or the commit's) rolls back and is returned.
  Status write(const std::function<Status(base::sqlite::Conn&)>& fn);

  // ---- Writes ----
  // Upserts one record with its full-text rows and references.
  Status Upsert(const Record& rec);
  // Upserts every record in list order in one transaction; all or nothing.
  Status UpsertBatch(const std::vector<Record>& recs);
  // The same with the full-text rows of each record made ahead (PrepareFTS of the
  // record as it is in recs, one per record, in its order).
  Status UpsertBatch(const std::vector<Record>& recs, const std::vector<PreparedFTS>& prepared);
  // Removes each stored path's row and everything keyed by it, in one transaction.
  Status DeletePathsVolume(std::string_view volume, const std::vector<std::string>& paths);
  // Removes one stored path's row and everything keyed by it.
  Status DeleteVolume(std::string_view volume, std::string_view path);
  // Removes the row at prefix and every row below it; "empty prefix" for "".
  Status DeletePrefixVolume(std::string_view volume, std::string_view prefix);
  // Whether a row exists at prefix or below it.
  Result<bool> HasPrefixVolume(std::string_view volume, std::string_view prefix) const;
  // Whether a row exists below prefix (the row at prefix itself not counted).
  Result<bool> HasBelowVolume(std::string_view volume, std::string_view prefix) const;
  // One change of ApplyChanges: a record to upsert, or a stored path whose row goes
  // (with Tree, every row below it too).
  struct Change {
    std::optional<Record> Upsert;
    std::string Volume;
    std::string Path;
    bool Tree = false;
    // The full-text rows of Upsert made ahead (PrepareFTS of the record as it is here),
    // so the one writer only stores them; none leaves them to the writer.
    std::optional<PreparedFTS> Prepared;
  };
  // Applies the changes in list order in one transaction; all or nothing.
  Status ApplyChanges(const std::vector<Change>& changes);
  // Replaces the volume's scan summary.
  Status WriteMeta(const Meta& meta);
  // Whether any volume was ever scanned into this index.
  Result<bool> HasScanMeta() const;
  // HasScanMeta on a reader the caller holds, whose data version it read last: kept
  // with the reader's other answers until that version changes.
  Result<bool> HasScanMetaAt(base::sqlite::Conn& conn, int64_t version) const;
  // The volume's scan summary, or none when never scanned.
  Result<std::optional<Meta>> MetaVolume(std::string_view volume) const;

  // ---- Reads ----
  // Every record, ordered by volume then path.
  Result<std::vector<Record>> All() const;
  // All, ending with ctx's error once ctx ends.
  Result<std::vector<Record>> All(const base::Context& ctx) const;
  // The records of one volume ordered by path.
  Result<std::vector<Record>> AllVolume(std::string_view volume) const;
  // AllVolume keyed by stored path.
  Result<std::map<std::string, Record>> AllMapVolume(std::string_view volume) const;
  // The comparison columns of up to limit rows of one volume whose stored paths lie
  // strictly between after and before, in byte order of paths: a rescan reads its
  // volume's rows a part at a time beside its walk.
  Result<std::vector<ScanPathRow>> ScanRowsBetween(std::string_view volume, std::string_view after,
                                                   std::string_view before, size_t limit) const;
  // The comparison columns of the rows of one volume whose stored paths lie outside
  // that range (at most after, or at least before), keyed by stored path.
  Result<std::unordered_map<std::string, ScanRow>> ScanRowsOutside(std::string_view volume, std::string_view after,
                                                                   std::string_view before) const;
  // The records with a GPS position, ordered by path.
  Result<std::vector<Record>> WithGPS() const;
  // The number of rows.
  Result<int64_t> Count() const;
  // The number of rows; a closed store answers 0.
  Result<int64_t> CountFiles() const;
  // Whether some row has exactly one of these extensions.
  Result<bool> HasExtension(const std::vector<std::string>& extensions) const;
  // One record by path in either stored form, or none.
  Result<std::optional<Record>> GetVolume(std::string_view volume, std::string_view path) const;
  // The record of the first of paths that has one, each looked up as GetVolume does,
  // all in one read transaction.
  Result<std::optional<Record>> GetVolumeFirst(std::string_view volume,
                                               std::initializer_list<std::string_view> paths) const;
  // Which of paths have no record in any form GetVolumeFirst(volume, {path}) looks for,
  // all asked in one read transaction: true where none has one.
  Result<std::vector<bool>> RowlessVolume(std::string_view volume, const std::vector<std::string_view>& paths) const;
  // The records of the listed stored paths, by exact path; missing paths are absent.
  Result<std::map<std::string, Record>> GetManyVolume(const base::Context& ctx, std::string_view volume,
                                                      const std::vector<std::string>& paths) const;
  // Every scan summary as stored, ordered by volume; a closed store answers none.
  Result<std::vector<ScanMetaRow>> AllScanMeta() const;

  // ---- Full text ----
  // Rewrites only the body row of the record's row; no row is success.
  Status RefreshFTS(const Record& rec);
  // The stored body of a row, or none.
  Result<std::optional<std::string>> FTSBodyVolume(std::string_view volume, std::string_view path) const;

  // ---- Volumes ----
  // What PurgeVolume would remove.
  Result<VolumePurgeCounts> VolumeRemoveImpact(std::string_view id) const;
  // Removes every row of the volume from this index, in one transaction.
  Status PurgeVolume(std::string_view id);
  // What RenameVolumeID would change.
  Result<VolumeRenameCounts> VolumeRenameImpact(std::string_view old_id, std::string_view new_id) const;
  // Moves every path and reference target from old_id to new_id; the counts measured before.
  Result<VolumeRenameCounts> RenameVolumeID(std::string_view old_id, std::string_view new_id);

  // ---- Virtual files ----
  // Normalises the records in place, then writes them all in one transaction.
  Status UpsertVirtualBatch(std::vector<VirtualRecord>& recs);
  // The rows of a virtual volume ordered by parent then path.
  Result<std::vector<VirtualRecord>> AllVirtualVolume(std::string_view volume) const;
  // One child by path, or none.
  Result<std::optional<VirtualRecord>> GetVirtualVolume(std::string_view volume, std::string_view path) const;
  // The number of rows of a virtual volume.
  Result<int64_t> CountVirtualVolume(std::string_view volume) const;
  // Removes the children listed under one expanded folder.
  Status PurgeVirtualParent(std::string_view volume, std::string_view parent);

  // ---- Executable inspect cache ----
  // Writes (replaces) one cached inspection.
  Status UpsertExecutableInspect(const ExecutableInspectCacheRecord& rec);
  // One cached inspection, or none.
  Result<std::optional<ExecutableInspectCacheRecord>> GetExecutableInspect(std::string_view plugin_id,
                                                                           std::string_view content_digest,
                                                                           std::string_view contribution_id,
                                                                           std::string_view file_path) const;
  // Whether the cached inspection still fits the file's present facts.
  Result<bool> ExecutableInspectCacheHit(std::string_view plugin_id, std::string_view content_digest,
                                         std::string_view contribution_id, std::string_view file_path, int64_t size,
                                         base::Time modified, std::string_view content_hash) const;
  // Drops every cached inspection of a plugin.
  Status PurgeExecutableInspectPlugin(std::string_view plugin_id);
  // Drops the cached inspections of one plugin release.
  Status PurgeExecutableInspectDigest(std::string_view plugin_id, std::string_view content_digest);
  // Drops every cached inspection.
  Status PurgeAllExecutableInspect();

  // ---- Plugin inspectors ----
  // Writes one row unconditionally.
  Status UpsertPluginInspector(const PluginInspectorRecord& rec);
  // Writes the row and projects fields (record field -> source key) onto the file's
  // row, only while the file's row still matches the record's size and time.
  Status UpsertPluginInspectorProjected(const std::map<std::string, std::string>& projections,
                                        const PluginInspectorRecord& rec);
  // One row, or none.
  Result<std::optional<PluginInspectorRecord>> GetPluginInspector(std::string_view plugin_id,
                                                                  std::string_view content_digest,
                                                                  std::string_view inspector_id,
                                                                  std::string_view file_path) const;
  // Every row of one inspector ordered by file path.
  Result<std::vector<PluginInspectorRecord>> AllPluginInspector(std::string_view plugin_id,
                                                                std::string_view content_digest,
                                                                std::string_view inspector_id) const;
  // The rows of every plugin for one file, ordered by plugin then inspector.
  Result<std::vector<PluginInspectorRecord>> PluginInspectorRowsForPath(std::string_view file_path) const;
  // The distinct file paths with search text of a plugin (and release when given).
  Result<std::vector<std::string>> PluginInspectorSearchPaths(std::string_view plugin_id,
                                                              std::string_view content_digest) const;
  // Whether a complete row exists for the file's present size and time.
  Result<bool> PluginInspectorCacheHit(std::string_view plugin_id, std::string_view content_digest,
                                       std::string_view inspector_id, std::string_view file_path, int64_t size,
                                       base::Time modified) const;
  // The rows of one inspector at or below a path prefix (all when empty); limit <= 0 is 500.
  Result<std::vector<PluginInspectorRecord>> QueryPluginInspector(std::string_view plugin_id,
                                                                  std::string_view content_digest,
                                                                  std::string_view inspector_id,
                                                                  std::string_view prefix, int limit) const;
  // Deletes one inspector's rows of the listed files with the projections they own.
  Status DeletePluginInspectorPaths(std::string_view plugin_id, std::string_view content_digest,
                                    std::string_view inspector_id, const std::vector<std::string>& paths);
  // Deletes a plugin's rows and clears the projections it owns.
  Status PurgePluginInspectorPlugin(std::string_view plugin_id);
  // The same for one plugin release.
  Status PurgePluginInspectorDigest(std::string_view plugin_id, std::string_view content_digest);
  // The same for one inspector of a release.
  Status PurgePluginInspectorInspector(std::string_view plugin_id, std::string_view content_digest,
                                       std::string_view inspector_id);

  // ---- Source-change feed ----
  // Registers a consumer (at the newest change) or returns its stored checkpoint.
  Result<int64_t> BeginSourceChangeConsumer(std::string_view id);
  // Moves a consumer's checkpoint forward (never backwards).
  Status AdvanceSourceChangeConsumer(std::string_view id, int64_t checkpoint);
  // Forgets a consumer; an unknown id is success.
  Status RemoveSourceChangeConsumer(std::string_view id);
  // Up to limit (1..256) feed rows after a sequence, of one volume or of all when empty.
  Result<std::vector<SourceChange>> SourceChangesAfter(std::string_view volume, int64_t after, int limit) const;
  // A keyset page (1..256) of the volume's files with the extensions, below optional scopes.
  Result<std::vector<CatalogSource>> CatalogSourcesPageForExtensions(std::string_view volume,
                                                                     const std::vector<std::string>& extensions,
                                                                     const std::vector<std::string>& scopes,
                                                                     std::string_view after, int limit) const;

  // ---- Reference tables ----
  // Stored paths of the volume's .sitetree and .layout rows whose references were never extracted.
  Result<std::set<std::string>> UnindexedStructuredFiles(std::string_view volume) const;
  // Every article reference whose target check reports a reason; env may be null.
  Result<std::vector<BrokenArticleRef>> BrokenArticleRefs(const RefCheckEnv* env) const;

 private:
  Store();
  Result<base::sqlite::Pool::Lease> writeLease();

  std::string path_;
  bool read_only_ = false;
  bool outdated_ = false;
  bool folder_stats_ = true;
  // Set for the life of the store; its single writer lease is the write mutex.
  std::shared_ptr<base::sqlite::Pool> pool_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<ReadMemo> read_memo_;
  // The whole-file check still running or done beside an IndexCheck::BesideFirstWrite
  // open; null otherwise. Outlives the pool, whose writer calls it at each commit.
  std::shared_ptr<FileCheck> check_;
  // A writable store's record of who changed its files, for the stamp its close
  // leaves; null for a read-only one. Outlives the pool, whose writer calls it.
  std::shared_ptr<ChangeWatch> watch_;
  bool vouched_ = false;
  // CheckpointLog's connection. Closed before the pool, so that the writer is the last
  // connection to close, which copies the rest of the log and removes it.
  std::mutex copier_mu_;
  std::optional<base::sqlite::Conn> copier_;
};

// CountFiles and AllScanMeta of an index that may never have been opened (null store).
Result<int64_t> CountFiles(const Store* store);
Result<std::vector<ScanMetaRow>> AllScanMeta(const Store* store);

}  // namespace zar::files
