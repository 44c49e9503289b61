// The engine core: what every part of the engine shares and nothing more. It holds the
// configuration copy, the main lock, the index stores (files.sqlite and the shards of
// sharded volumes), the index's record cache and directory set, path resolution and
// the volume guards, the event hub, the virtual-volume registry and the registered
// side stores. The parts (app/<feature>/) are classes over it.
//
// Thread-safe as the engine is: lock order close lock, then load_mu_ (record cache
// loads), then mu_ (the main lock), then the catalogue registry and store locks; types_mu_ and log_mu_ are
// never held with mu_ taken after them. Methods ending in `Locked` expect mu_ held
// (take it with lock()). Stores are shared_ptr, so one closed meanwhile is freed only
// after its last user.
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
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/editing_state.h"
#include "app/core/main_lock.h"
#include "app/events/hub.h"
#include "app/resolved.h"
#include "app/volumes.h"
#include "base/error.h"
#include "base/published.h"
#include "base/mutex.h"
#include "base/stamp.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "files/index/record.h"

namespace zar::platform {
class FolderChanges;
}

namespace zar::applog {
class Logger;
}
namespace zar::doctypes {
class Definitions;
class Registry;
class Store;
}
namespace zar::files {
class Store;
struct VolumeRoot;
}
namespace zar::virtualvolume {
class Registry;
}
namespace zar::jobs {
class Runner;
class Pool;
}
namespace zar::thumbs {
class Store;
}

namespace zar::app {

class SideStores;

class PluginSeams;

// The volumes a batch of reads found online. Each read of the batch otherwise looks at
// its volume's folder again: a thousand renders of one compile opened the project
// folder a thousand times, on several threads at once. Thread-safe.
class VolumeLooks {
 public:
  bool online(std::string_view id) const;
  void sawOnline(std::string_view id);

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> online_;
};

class Core {
 public:
  Core(std::string root, config::Config cfg, bool for_reading, bool reads_pages_once, bool one_command = false);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Absolute path of the project folder.
  const std::string Root;

  // The engine serves a reading command (EngineOptions::ForReading); never changes.
  bool forReading() const { return for_reading_; }
  // A reading engine reads its index files through a small page cache
  // (EngineOptions::ReadsPagesOnce); never changes.
  bool readsPagesOnce() const { return reads_pages_once_; }

  // Takes the main lock for the Locked methods, and first brings the configuration up
  // to config.toml when another process (a command, an editor) changed it since it was
  // read: one stat per lock, a read only after a change. What a Locked method reads of
  // the configuration then holds until the lock is released.
  [[nodiscard]] base::MutexLock lock() const ACQUIRE(mainLock) NO_THREAD_SAFETY_ANALYSIS {
    base::MutexLock held(mu_);
    const_cast<Core*>(this)->followConfigLocked();
    return held;
  }
  // The main lock's mutex, which the lock check calls mainLock; for a hold that must not
  // bring the configuration up to the file first, as lock() does.
  base::Mutex& mainMutex() const RETURN_CAPABILITY(mainLock) { return mu_; }
  // The main lock when it is free right now, else an unowned lock (Close's quick path).
  [[nodiscard]] base::MutexLock tryLock() const { return base::MutexLock(mu_, std::try_to_lock); }
  // Runs step with the main lock released and takes it again afterwards; mu_ held on
  // entry. For slow work inside a Locked method (inspecting a file): nothing read
  // before may be trusted afterwards.
  template <class F>
  decltype(auto) withLockReleased(F&& step) REQUIRES(mainLock) NO_THREAD_SAFETY_ANALYSIS {
    struct relock {
      base::Mutex& mu;
      ~relock() NO_THREAD_SAFETY_ANALYSIS { mu.lock(); }
    };
    mu_.unlock();
    relock again{mu_};
    return std::forward<F>(step)();
  }
  // True once Close has begun (never cleared).
  bool isClosing() const { return closing_.load(); }
  // Marks the start of Close.
  void markClosing() { closing_.store(true); }
  // The current document type registry (never null after Open), built from the
  // definitions the last reload read when it is first asked for.
  std::shared_ptr<const doctypes::Registry> typeReg() const;
  // Replaces the registry with one built from defs on first use.
  void setTypeDefinitions(doctypes::Definitions defs);
  // The digest of the definitions behind the registry (doctypes::Definitions::Digest);
  // empty when the registry could not be built from them.
  std::string typeDigest() const;
  // Forwards one event to the project log; does nothing without one.
  void logEvent(std::string_view level, std::string_view event, std::initializer_list<std::string_view> kv = {});
  // Logs the failure of a background task ("binary cleanup", "binary lease"...) once per
  // task and message: a task that fails alike on every tick is reported, not repeated.
  // Without a project log nothing is written and nothing is remembered.
  void logBackgroundError(std::string_view task, const Error& err);
  // The event hub; publish with mu_ released.
  EventHub& events() { return *events_; }
  // The external editing state and the guards of other writers (mu_ held).
  EditingState& editing() { return editing_; }
  // The registered side stores (mu_ held for every call).
  SideStores& sideStores() REQUIRES(mainLock);
  // The virtual volume providers (set once while the engine opens, never replaced).
  virtualvolume::Registry& virtualRegistry();
  // The engine's questions to the plugin host (never null); the answers of an engine
  // without plugins until the plugin room installs its own.
  const PluginSeams& plugins() const { return *plugins_; }
  // Whether the project's plugin host runs in this engine (always, once opened).
  bool pluginHostLoaded() const;
  // Installs the plugin host's seams and hands the event hub their project events; once,
  // while the engine opens, before it is shared.
  void usePluginSeams(std::shared_ptr<PluginSeams> seams);
  // The configuration as config.toml holds it now, without the main lock: the copy last
  // published, or the file read again when its stamp changed since that copy was made.
  std::shared_ptr<const config::Config> configView() const;
  // Publishes cfg_ to configView; under mu_, after every change of cfg_.
  void publishConfigLocked() REQUIRES(mainLock);
  // Loads the configuration file again into cfg_.
  Status reloadConfigLocked() REQUIRES(mainLock);
  // The engine's configuration; mu_ held for as long as the reference is used.
  const config::Config& cfgLocked() const REQUIRES(mainLock) { return cfg_; }
  // Changes the configuration in memory (the file is the caller's) and publishes it.
  void changeConfigLocked(const std::function<void(config::Config&)>& change) REQUIRES(mainLock);
  // Sets the project log (serve); null removes it.
  void setLog(std::shared_ptr<applog::Logger> log);
  // Whether a project log is set.
  bool hasLog() const;
  // Installs the virtual volume providers; once, while the engine opens.
  void setVirtualRegistry(std::shared_ptr<virtualvolume::Registry> reg) { vregistry_ = std::move(reg); }
  // Path of files.sqlite.
  std::string storePath() const;
  // The folder of the on-disk typed-document view cache.
  std::string typedViewCacheDir() const;
  // Removes the on-disk typed-document view cache.
  Status purgeTypedViewCache();

  // ---- Job runner (app/core/job_runner.cpp) ----
  // The runner conversion, thumbnails and posters send their jobs to: the worker pool
  // once startWorkers installed one, else the in-process runner. After
  // startWorkersOnFirstJob the first call starts the pool; not to be called under mu_.
  std::shared_ptr<jobs::Runner> runner();
  void useRunner(std::shared_ptr<jobs::Runner> r);
  // Starts the pool of worker children and makes it the runner, unless [jobs] workers
  // is negative; false when no pool runs then.
  bool startWorkers();
  // Has the first runner call start the pool, so work that never sends a job starts
  // no child; restoreLocalRunner drops the request.
  void startWorkersOnFirstJob();
  // Whether that request waits for its first job.
  bool workersOnFirstJob();
  // Whether the shared index or the index of a sharded volume holds a video or an
  // engine-decoded still; errors count as no.
  bool hasFFmpegWork();
  // Prepares the video engine in a task of its own when there is work for it.
  void warmMedia();
  // The live children of the pool and false; 0 and true without a pool.
  std::pair<int, bool> workerInfo() const;
  // Puts the in-process runner back and closes the pool.
  Status restoreLocalRunner();

  // ---- Stores ----
  // The shared index files.sqlite; without create a missing file gives null, no error.
  // With create a store opened read-only (ForReading) is replaced by a read-write one.
  Result<std::shared_ptr<files::Store>> ensureStore(bool create);
  // ensureStore under mu_.
  Result<std::shared_ptr<files::Store>> sharedStore(bool create);
  // Opens one index file: read-only for a read of a ForReading engine while the
  // file's schema is current, else read-write.
  Result<std::shared_ptr<files::Store>> openIndexFile(const std::string& path, bool create);
  // True for a configured folder volume whose index mode is "sharded".
  bool volumeUsesShardLocked(std::string_view id) const REQUIRES(mainLock);
  // The trimmed index_key of the volume's row, or its id when the key is empty.
  Result<std::string> volumeShardKeyLocked(std::string_view id) const REQUIRES(mainLock);
  // The store holding the volume's rows: its shard (opened and seeded from the shared
  // index on first use) or the shared index. Without create a missing file gives null.
  Result<std::shared_ptr<files::Store>> ensureVolumeIndexLocked(std::string_view id, bool create) REQUIRES(mainLock);
  // <Root>/.zevarizov/volumes/<key>/index.sqlite.
  Result<std::string> volumeIndexPathLocked(std::string_view id) const REQUIRES(mainLock);
  // Forgets and closes the volume's open shard; nothing open is no error.
  Status closeVolumeIndexLocked(std::string_view id) REQUIRES(mainLock);
  // The stores serving the ids (all volumes when empty), the shared index first, and
  // the ids the shared index serves.
  Result<std::pair<std::vector<volumeIndexStore>, std::vector<std::string>>> volumeIndexStoresLocked(
      const std::vector<std::string>& ids) REQUIRES(mainLock);
  // volumeIndexStoresLocked under mu_.
  Result<std::pair<std::vector<volumeIndexStore>, std::vector<std::string>>> volumeIndexStores(
      const std::vector<std::string>& ids);
  // The already created shards of every sharded volume (none is created); takes mu_.
  Result<std::vector<std::shared_ptr<files::Store>>> existingShards();
  // Closes the shared index, every shard and the side stores, and forgets the record
  // cache and directory set; every close runs, the first failure is reported.
  Status closeStoresLocked() REQUIRES(mainLock);

  // ---- Volumes and resolution ----
  Result<std::vector<VolumeInfo>> listVolumesLocked() REQUIRES(mainLock);
  // The volume list without state and scan data.
  Result<std::vector<VolumeInfo>> buildVolumeListLocked() const REQUIRES(mainLock);
  // Fills State, ScannedAt and Files of every entry in place.
  Status attachScanMetaLocked(std::vector<VolumeInfo>& list) REQUIRES(mainLock);
  std::optional<VolumeInfo> volumeByIDLocked(std::string_view id) const REQUIRES(mainLock);
  VolumeState volumeStateLocked(std::string_view id, std::string_view folder) REQUIRES(mainLock);
  // Write guard: unknown, read-only and offline volumes are refused.
  Status refuseOfflineVolumeLocked(std::string_view id) REQUIRES(mainLock);
  // Read guard: unknown and offline volumes are refused.
  Status refuseOfflineReadLocked(std::string_view id) REQUIRES(mainLock);
  // refuseOfflineReadLocked taking mu_ only to read the configuration and the store;
  // home_root is the project folder as the volume list resolved it.
  Status refuseOfflineRead(std::string_view id, std::string_view home_root);
  // The same for a resolved path: its home volume is looked at from the project folder
  // the path was resolved against, not followed again.
  Status refuseOfflineRead(const resolvedPath& rp) {
    return refuseOfflineRead(rp.volume, rp.volume == "home" ? std::string_view(rp.root) : std::string_view());
  }
  // The configuration row of a virtual volume, as a copy.
  Result<config::Volume> virtualVolumeLocked(std::string_view id) const REQUIRES(mainLock);
  // "online" when the shared index holds members of the virtual volume, else "not_scanned".
  VolumeState virtualVolumeStateLocked(std::string_view id) REQUIRES(mainLock);
  // The file on disk behind a path of a virtual volume's source.
  Result<std::string> resolveProviderAbsLocked(std::string_view path) REQUIRES(mainLock);
  // The file on disk behind a project path (a container for a member); takes mu_.
  Result<std::string> ResolveZarPath(std::string_view path);
  // A project path on disk, confined: once its links are followed (for a path not there
  // yet, those of its deepest existing ancestor) it must lie in its volume's folder and
  // outside the project's .zevarizov. For every read or write of content through a path
  // from outside (and any destination); abs stays the path as named.
  Result<resolvedPath> resolveLocked(std::string_view path) REQUIRES(mainLock);
  // resolveLocked taking mu_ for the names only; the links are followed without it.
  Result<resolvedPath> resolveIO(std::string_view path);
  // The resolution by name alone, links not followed: for the index's bookkeeping of
  // an entry (a watched change, a row's folder facts), never to read or write through.
  Result<resolvedPath> resolveNameLocked(std::string_view path) REQUIRES(mainLock);
  // resolveNameLocked of each path, the volume list built once for all of them.
  std::vector<Result<resolvedPath>> resolveNamesLocked(const std::vector<std::string_view>& paths) REQUIRES(mainLock);
  // resolveNameLocked under mu_.
  Result<resolvedPath> resolveNameIO(std::string_view path);
  // resolveNameLocked without the main lock, from the volume roots kept with the list
  // and the configuration they were resolved under; none when no list is kept, the
  // configuration changed since, or the path is in a virtual volume. roots, when given,
  // receives the roots it answered from.
  std::optional<Result<resolvedPath>> resolveNameKept(std::string_view path,
                                                      std::vector<files::VolumeRoot>* roots = nullptr) const;
  // A mark of the roots resolveNameKept answers from, null when it answers none: while
  // the mark is the same object, so is every path's answer.
  std::shared_ptr<const void> keptRootsMark() const;
  // For an operation on the entry itself (its record or stat; the source of a rename, move,
  // trash or copy, which recreates a link): its folders are confined as in resolveLocked,
  // its last element is not followed.
  Result<resolvedPath> resolveEntryLocked(std::string_view path) REQUIRES(mainLock);
  // resolveEntryLocked taking mu_ for the names only, as resolveIO does.
  Result<resolvedPath> resolveEntryIO(std::string_view path);
  Result<resolvedPath> resolveVirtualLocked(std::string_view path) REQUIRES(mainLock);
  // A path that must name one readable file on disk (the file itself is not opened);
  // looks, when given, spares a volume a batch already found online another look.
  Result<resolvedPath> resolvedMemberFile(std::string_view path, VolumeLooks* looks = nullptr);
  // The write target of one file: its resolved parent joined with its name.
  Result<std::pair<std::string, resolvedPath>> writableAbsLocked(std::string_view path) REQUIRES(mainLock);
  // writableAbsLocked for the entry itself (the source of a rename, move, trash or copy),
  // resolved as resolveEntryLocked does.
  Result<std::pair<std::string, resolvedPath>> writableEntryLocked(std::string_view path) REQUIRES(mainLock);
  // A write target whose missing parent folders are created first.
  Result<resolvedPath> ensureWritableParentLocked(std::string_view path) REQUIRES(mainLock);
  // An existing destination folder.
  Result<resolvedPath> writableZarDirLocked(std::string_view dir) REQUIRES(mainLock);

  // ---- Index commit and the typed-document store (mu_ held) ----
  // One index store a write changed, and the volume whose scan summary it rewrites.
  struct indexTouch {
    std::shared_ptr<files::Store> st;
    std::string volume;  // empty means "home"
  };
  // Writes the volume's scan summary into st: the time, the project root, the file
  // count (the record cache's for the shared index when loaded, else the store's rows)
  // and the directory count.
  Result<files::Meta> writeIndexMetaLocked(files::Store& st, base::Time at, std::string_view volume = {})
      REQUIRES(mainLock);
  // The step every engine write that changed the index ends with: stamps the home
  // volume's summary in st with the current time and describes the change (the first
  // 64 paths). On failure the event is empty. The caller publishes it with mu_ released.
  Result<IndexEvent> commitIndex(files::Store& st, const std::vector<std::string>& changed, std::string_view reason)
      REQUIRES(mainLock);
  // commitIndex over several stores and volumes, stamped with one time; the event
  // counts those of the first touch.
  Result<IndexEvent> commitIndex(const std::vector<indexTouch>& touched, const std::vector<std::string>& changed,
                                 std::string_view reason) REQUIRES(mainLock);
  // The typed-document index .zevarizov/db/types.sqlite with its memory copy loaded,
  // opened on first use; a failed open or load stores nothing and is retried next time
  // (a failed load of a store already open keeps the store).
  Result<std::shared_ptr<doctypes::Store>> ensureTypeStore();
  // The same store for a caller that only removes documents: opened when it was not,
  // its memory copy left to the next ensureTypeStore.
  Result<std::shared_ptr<doctypes::Store>> typeStoreForRemoval();
  // ensureTypeStore for a caller about to need the store, made and loaded without mu_
  // (a new store's schema takes milliseconds); a failure leaves it to ensureTypeStore.
  void openTypeStoreAhead();

  // ---- Per-path user data ----
  // The key under which per-path user data (tags, covers, live notes) is stored: the
  // slash form, home volume paths bare and volume-relative ("" for its root), other
  // volumes' in volume form.
  static std::string userDataStoragePath(std::string_view path);

  // ---- Record cache and directory set (mu_ held) ----
  // Serialises record cache loads; taken before mu_.
  [[nodiscard]] std::unique_lock<std::mutex> lockCacheLoads() { return std::unique_lock(load_mu_); }
  // The record cache of the shared index; null when not loaded. A list once installed
  // never changes: a change installs another, so a holder (a listing being written)
  // may keep reading its copy without mu_.
  const std::shared_ptr<const std::vector<files::Record>>& cacheLocked() const REQUIRES(mainLock) { return cache_; }
  // The cache's generation, which rises on every invalidation.
  uint64_t cacheGenLocked() const REQUIRES(mainLock) { return cache_gen_; }
  // Installs a loaded record list as the cache.
  void setCacheLocked(std::vector<files::Record> records) REQUIRES(mainLock) {
    cache_ = std::make_shared<const std::vector<files::Record>>(std::move(records));
  }
  // The known folder keys (knownDirKey form) and whether they were collected.
  const std::set<std::string>& dirsLocked() const REQUIRES(mainLock) { return dirs_; }
  bool dirsLoadedLocked() const REQUIRES(mainLock) { return dirs_loaded_; }
  // Adds one folder key; false when it was known.
  bool addDirLocked(std::string key) REQUIRES(mainLock) {
    bool added = dirs_.insert(std::move(key)).second;
    if (added) dirsChanged();
    return added;
  }
  // The known folder keys that name a child folder of dir in volume (files::KnownChildDirs
  // of dirsLocked), kept in the published folder view until the set changes: every
  // listing asks, and the folders of a large folder are many.
  std::shared_ptr<const std::set<std::string, std::less<>>> knownChildDirsLocked(std::string_view volume,
                                                                                 std::string_view dir)
      REQUIRES(mainLock);
  // What a listing of a folder of the shared index reads: the store (null: never
  // scanned) and the known child folders of the folder (null while the folder set was
  // never collected).
  struct FolderRead {
    std::shared_ptr<files::Store> store;
    std::shared_ptr<const std::set<std::string, std::less<>>> children;
  };
  // folderReadLocked's answer without the main lock, from the view it last published,
  // when that view is still current and holds the folder; nullopt otherwise.
  std::optional<FolderRead> keptFolderRead(std::string_view volume, std::string_view dir) const;
  // The shared store as it is open now and the folder's known children, kept in the
  // published view for keptFolderRead; call ensureStore first.
  FolderRead folderReadLocked(std::string_view volume, std::string_view dir) REQUIRES(mainLock);
  // Takes in the folders a volume's walk found: the home walk replaces the home keys,
  // another volume's only adds its own. The set counts as collected afterwards.
  void mergeScannedDirsLocked(std::string_view volume, bool home, const std::set<std::string>& found)
      REQUIRES(mainLock);
  // Whether the shared index is open (it is closed with the engine).
  bool storeOpenLocked() const REQUIRES(mainLock) { return store_ != nullptr; }
  // Empties the record cache and raises its generation.
  void dropRecordCacheLocked() REQUIRES(mainLock);
  // Forgets the directory set; the next use collects it again.
  void dropDirsLocked() REQUIRES(mainLock);
  // Brings the record cache in line with one path.
  Status refreshCacheRecord(const files::Store& st, const resolvedPath& rp) REQUIRES(mainLock);
  // The same for a path whose row the caller has just read: present or not.
  void refreshCacheRecordKnown(const resolvedPath& rp, bool present) REQUIRES(mainLock);
  // Keeps the cached records for which keep is true; the generation stays.
  void filterCache(const std::function<bool(const files::Record&)>& keep) REQUIRES(mainLock);
  // The record is the path: same volume, and its stored or relative path matches.
  static bool cachePathEqual(std::string_view canonical, std::string_view rel, const files::Record& rec);
  // The record is the path or lies below it, in the same volume.
  static bool cachePathUnder(std::string_view canonical, std::string_view rel, const files::Record& rec);
  // Collects the directory set once.
  Status ensureDirs() REQUIRES(mainLock);
  // Key of the directory set: bare rel for home, the volume path otherwise, "@<id>" for a root.
  static std::string knownDirKey(std::string_view volume, std::string_view rel);
  // Whether the path (volume path or bare home path) is a known folder.
  bool knownDir(std::string_view path) const REQUIRES(mainLock);
  // Adds every ancestor folder of rel below the volume root.
  void addParentDirs(std::string_view volume, std::string_view rel) REQUIRES(mainLock);
  // Forgets a folder and every folder below it.
  void dropDirPrefix(std::string_view path) REQUIRES(mainLock);
  void dropDirPrefixVol(std::string_view volume, std::string_view rel) REQUIRES(mainLock);

 private:
  // The engine serves a reading command; a reading engine reads through a page cache.
  const bool for_reading_;
  const bool reads_pages_once_;
  // The engine lives for one command (EngineOptions::OneCommand).
  const bool one_command_;
  // The main lock.
  mutable base::Mutex mu_;
  std::atomic<bool> closing_{false};
  // Reads config.toml again into cfg_ when its stamp differs from cfg_stamp_ (mu_ held).
  // A file that does not load keeps the previous configuration, logged once per stamp.
  void followConfigLocked() REQUIRES(mainLock);
  // Guarded by mu_.
  config::Config cfg_;
  // The stamp config.toml had when cfg_ was read from it; guarded by mu_.
  base::FileStamp cfg_stamp_;
  // A copy of cfg_ made at each change (publishConfigLocked), or of the file read by
  // configView after a change, for the readers on every request, which then take no
  // lock. view_mu_ (a leaf lock) guards view_stamp_, the file's stamp for that copy.
  mutable base::Published<config::Config> cfg_view_;
  mutable std::mutex view_mu_;
  mutable base::FileStamp view_stamp_;
  // The project folder's change count under which config.toml last had the stamp of
  // cfg_ (cfg_gen_, under mu_) and of the view (view_gen_, set under view_mu_); 0: none,
  // so the next look takes a stamp. The watch is made on first use (null: none), and
  // never for a reading command's engine, which takes the stamp at every look.
  std::optional<uint64_t> configChanges() const;
  mutable std::once_flag changes_once_;
  mutable std::shared_ptr<platform::FolderChanges> changes_;
  uint64_t cfg_gen_ = 0;
  mutable std::atomic<uint64_t> view_gen_{0};
  // buildVolumeListLocked's answer, kept until cfg_ changes (publishConfigLocked), and
  // only when every folder volume's root resolved; guarded by mu_.
  mutable std::optional<std::vector<VolumeInfo>> volume_list_;
  // The roots of volume_list_ with the configuration view it was built under, for
  // resolveNameKept; null while no list is kept. Set under mu_, read without it.
  struct KeptRoots;
  mutable base::Published<KeptRoots> kept_roots_;
  // Publishes the roots of a list just kept in volume_list_; under mu_.
  void keepRootsLocked(const std::vector<VolumeInfo>& list) const REQUIRES(mainLock);
  // Sessions, leases and sync pulls of external editors; guarded by mu_. After mu_ and
  // cfg_, which it refers to.
  EditingState editing_{mu_, cfg_};
  std::shared_ptr<files::Store> store_;  // the shared index, null until first opened
  bool store_ok_ = false;
  std::map<std::string, std::shared_ptr<files::Store>, std::less<>> shards_;  // by volume id
  std::shared_ptr<doctypes::Store> docs_;    // types.sqlite, null until first opened
  // Record cache of the shared index: null when not loaded. cache_gen_ rises on every
  // invalidation, so a load that ran without mu_ installs only if it is unchanged.
  std::shared_ptr<const std::vector<files::Record>> cache_;
  uint64_t cache_gen_ = 0;
  // Directory keys known to exist, also empty ones; dirs_loaded_ tells a collected
  // empty set from one never collected.
  std::set<std::string> dirs_;
  bool dirs_loaded_ = false;
  // What listings of the shared index read, for readers without mu_: store_ and
  // dirs_loaded_ as they were when it was published, and knownChildDirsLocked's answers
  // by volume and folder. Never changed once published: a new answer publishes a copy
  // with it added. Published only under mu_, and withdrawn (null) under mu_ wherever
  // dirs_, dirs_loaded_ or store_ change, so a view read at any moment is one the
  // state under mu_ had at that moment. Each reading thread keeps its copy of the last
  // view it read, which names the store without holding it open: the store closes with
  // the engine's own reference.
  struct FolderView;
  base::Published<FolderView> folder_view_;
  void dirsChanged() { folder_view_.store(nullptr); }
  // Serialises record cache loads; taken before mu_.
  std::mutex load_mu_;

  // A reload reads and checks the type definitions; most commands never look at a type,
  // so the registry is built from them on first use. Exactly one of the two is set after
  // Open; both guarded by types_mu_.
  mutable std::shared_mutex types_mu_;
  mutable std::shared_ptr<const doctypes::Registry> types_;
  mutable std::shared_ptr<const doctypes::Definitions> type_defs_;
  // The digest of the definitions the registry is (to be) built from; empty once it was
  // loaded some other way.
  mutable std::string type_digest_;

  mutable std::mutex log_mu_;
  std::shared_ptr<applog::Logger> log_;  // guarded by log_mu_; absent outside serve
  // The (task, message) pairs logBackgroundError has written; guarded by log_mu_.
  std::set<std::pair<std::string, std::string>> background_errors_;

  // Set once while the engine opens, before it is shared; read without a lock.
  std::shared_ptr<virtualvolume::Registry> vregistry_;

  // After the log, so a pool (whose warnings reach it) stops before the log goes.
  mutable std::shared_mutex jobs_mu_;
  std::shared_ptr<jobs::Runner> jobs_;  // guarded by jobs_mu_; null means in process
  // Taken before jobs_mu_ (startWorkers runs under it), so a second caller of runner
  // waits for the pool the first one starts.
  std::mutex workers_on_demand_mu_;
  bool workers_on_demand_ = false;  // guarded by workers_on_demand_mu_
  std::mutex warm_mu_;
  std::jthread warm_;  // guarded by warm_mu_: the media warm-up, joined when the core goes

  std::shared_ptr<EventHub> events_;
  // Replaced only while the engine opens; read without a lock.
  std::shared_ptr<PluginSeams> plugins_;
  std::unique_ptr<SideStores> side_stores_;  // guarded by mu_
};

// The index row of a resolved path: under its canonical path, else (older rows) under
// the bare relative path; not found is no error.
Result<std::optional<files::Record>> getIndexRecord(const files::Store& st, const resolvedPath& rp);
// Removes the row an older index keeps under the bare relative path of a home-volume
// file, before a writer re-indexes the file under its canonical path.
Status deleteLegacyIndexRecord(files::Store& st, const resolvedPath& rp);

}  // namespace zar::app
