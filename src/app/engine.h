// The Engine: the one application object of an open project. The command line and the
// HTTP server reach the project only through it. It holds the configuration copy, the
// lazily opened file index files.sqlite with its per-volume shards, the event hub, the
// volume list and path resolution; Open and Close run their steps in a fixed order.
//
// Thread-safe: one engine is shared by every thread of the process (held by
// shared_ptr). Lock order: close_mu_ (held for the whole of Close), then load_mu_ (record
// cache loads), then mu_ (the main lock), then the catalogue lock. subs_mu_ and log_mu_
// are leaves held briefly; types_mu_ is a reader/writer lock never held with mu_.
// Methods whose names end in `Locked` expect mu_ held (take it with lock()). Long input
// and output and event publishing run with mu_ released. Stores handed out under mu_
// are shared_ptr, so a store closed meanwhile is freed only after its last user.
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
#include <tuple>
#include <utility>
#include <vector>

#include "app/events.h"
#include "app/reads.h"
#include "app/resolved.h"
#include "app/volumes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "files/index/record.h"

namespace zar::applog {
class Logger;
}
namespace zar::doctypes {
class Registry;
}
namespace zar::files {
class Store;
struct ScanTotals;
struct PathMigrateCounts;
}  // namespace zar::files
namespace zar::virtualvolume {
struct Caps;
struct Child;
class Provider;
class Registry;
}  // namespace zar::virtualvolume

namespace zar::app {

// The deadline that Close shares between all its waits unless setCloseTimeout set one.
inline constexpr base::Duration kCloseTimeout = std::chrono::seconds(15);

// How Open sets an engine up.
struct EngineOptions {
  // The engine serves a command that only reads, in a project this user may not be
  // allowed to write (another user's, a read-only copy): reads open the index files
  // read-only, and the first write reopens a file read-write.
  bool ForReading = false;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Opens the project whose folder (holding .zevarizov) is root. Opens no store: the
  // index, its shards and the side stores open on first use.
  static Result<std::shared_ptr<Engine>> Open(const std::string& root, const EngineOptions& opts = {});
  // Finds the project (root_option when not empty, else the nearest ancestor of
  // working_dir holding .zevarizov) and opens it.
  static Result<std::shared_ptr<Engine>> Discover(const std::string& working_dir, const std::string& root_option,
                                                  const EngineOptions& opts = {});

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The ordered shutdown within one deadline. A wait that reaches the deadline returns
  // its error with every store still open; a later Close starts over. Idempotent.
  Status Close();

  // Absolute path of the project folder.
  const std::string Root;

  // A copy of the engine's configuration.
  config::Config ConfigSnapshot() const;
  // Sets (or clears, with null) the project log that LogEvent forwards to.
  void SetLog(std::shared_ptr<applog::Logger> log);
  // Forwards one event to the project log; does nothing without one.
  void LogEvent(std::string_view level, std::string_view event, std::initializer_list<std::string_view> kv = {});
  // Rebuilds the document type registry (built-in plus project types) and purges the
  // typed-document view cache; on failure the previous registry stays.
  Status ReloadTypes();
  // Asks the plugin host to prepare the package runtimes of enabled plugins.
  void WarmPackageRuntimes();

  // ---- Event hub ----
  // A new queue of index events (8 slots) and its cancel operation.
  Subscription<IndexEvent> Subscribe();
  // A new queue of tag events (8 slots).
  Subscription<TagEvent> SubscribeTags();
  // A new queue of scan status records (8 slots).
  Subscription<ScanStatus> SubscribeScan();
  // A new queue of map download status records (8 slots).
  Subscription<MapStatus> SubscribeMaps();
  // A new queue of sync progress records (8 slots).
  Subscription<SyncProgress> SubscribeSync();
  // A new queue of live-note events (16 slots).
  Subscription<LiveDocUIEvent> SubscribeLiveDoc();
  // Closes and forgets every subscription of every topic; the hub keeps working.
  void DropSubscribers();

  // ---- Volumes ----
  // Home first, then the configured volumes in order, each with its computed state.
  Result<std::vector<VolumeInfo>> ListVolumes();
  // Inspects one volume's folder (or a virtual volume's source) and its state.
  Result<VolumeCheck> CheckVolume(std::string_view id);

  // ---- Paths ----
  // The absolute path, volume and volume-relative path of a project path (abs is empty
  // for a virtual volume).
  Result<std::tuple<std::string, std::string, std::string>> Resolve(std::string_view path);
  // The canonical path of an existing, writable destination folder.
  Result<std::string> WritableZarDir(std::string_view dir);

  // ---- Package interface: zar::app and its tests ----
  // Takes the main lock for the Locked methods below.
  [[nodiscard]] std::unique_lock<std::mutex> lock() const { return std::unique_lock(mu_); }
  // Replaces the 15 s deadline of Close when positive.
  void setCloseTimeout(base::Duration d) { close_timeout_.store(d.count()); }
  // True once Close has begun (never cleared).
  bool isClosing() const { return closing_.load(); }
  // Runs step in a background task and waits for it or for ctx; on ctx's end
  // "<name> did not stop before stores close: <ctx error>", the task left running.
  Status waitEngineClose(const base::Context& ctx, std::string_view name, std::function<void()> step);
  // The current document type registry (never null after Open).
  std::shared_ptr<const doctypes::Registry> typeReg() const;

  // Event publishing; callers publish with mu_ released.
  // Drops the live-site cache, delivers the event and queues "file.indexed"; an
  // event with an empty reason publishes nothing.
  void publish(const IndexEvent& ev);
  void publishTags(const TagEvent& ev);
  void publishScan(const ScanStatus& ev);
  void publishVectors(const VectorStatus& ev);
  void publishModels(const ModelStatus& ev);
  void publishMaps(const MapStatus& ev);
  void publishLabels(const LabelStatus& ev);
  void publishGraph(const GraphStatus& ev);
  void publishSync(const SyncProgress& ev);
  // Delivers unless the event's Type is empty.
  void publishLiveDoc(const LiveDocUIEvent& ev);
  // Closes and forgets every queue of all ten topics.
  void closeSubs();
  // Queues and flushes the plugin event "file.indexed" for an event listing paths.
  void emitFileIndexedProjectEvent(const base::Context& ctx, const IndexEvent& ev);
  // Queues the plugin event "scan.complete" at the end of a scan (err may be null).
  void emitScanCompleteProjectEvent(const Error* err, const files::ScanTotals& totals);

  // The shared index files.sqlite; without create a missing file gives null, no error.
  // With create a store opened read-only (EngineOptions::ForReading) is replaced by
  // a read-write one.
  Result<std::shared_ptr<files::Store>> ensureStore(bool create);
  // Opens one index file: read-only for a read of a ForReading engine while the
  // file's schema is current, else read-write.
  Result<std::shared_ptr<files::Store>> openIndexFile(const std::string& path, bool create);
  // True for a configured folder volume whose index mode is "sharded".
  bool volumeUsesShardLocked(std::string_view id) const;
  // The trimmed index_key of the volume's row, or its id when the key is empty.
  Result<std::string> volumeShardKeyLocked(std::string_view id) const;
  // The store holding the volume's rows: its shard (opened and seeded from the shared
  // index on first use) or the shared index. Without create a missing file gives null.
  Result<std::shared_ptr<files::Store>> ensureVolumeIndexLocked(std::string_view id, bool create);
  // <Root>/.zevarizov/volumes/<key>/index.sqlite.
  Result<std::string> volumeIndexPathLocked(std::string_view id) const;
  // Forgets and closes the volume's open shard; nothing open is no error.
  Status closeVolumeIndexLocked(std::string_view id);
  // The stores serving the ids (all volumes when empty), the shared index first, and
  // the ids the shared index serves.
  Result<std::pair<std::vector<volumeIndexStore>, std::vector<std::string>>> volumeIndexStoresLocked(
      const std::vector<std::string>& ids);
  // volumeIndexStoresLocked under mu_.
  Result<std::pair<std::vector<volumeIndexStore>, std::vector<std::string>>> volumeIndexStores(
      const std::vector<std::string>& ids);

  Result<std::vector<VolumeInfo>> listVolumesLocked();
  // The volume list without state and scan data.
  Result<std::vector<VolumeInfo>> buildVolumeListLocked() const;
  // Fills State, ScannedAt and Files of every entry in place.
  Status attachScanMetaLocked(std::vector<VolumeInfo>& list);
  std::optional<VolumeInfo> volumeByIDLocked(std::string_view id) const;
  VolumeState volumeStateLocked(std::string_view id, std::string_view folder);
  // Write guard: unknown, read-only and offline volumes are refused.
  Status refuseOfflineVolumeLocked(std::string_view id);
  // Read guard: unknown and offline volumes are refused.
  Status refuseOfflineReadLocked(std::string_view id);
  // The configuration row of a virtual volume, as a copy.
  Result<config::Volume> virtualVolumeLocked(std::string_view id) const;
  // "online" when the shared index holds members of the virtual volume, else "not_scanned".
  VolumeState virtualVolumeStateLocked(std::string_view id);
  // The file on disk behind a path of a virtual volume's source.
  Result<std::string> resolveProviderAbsLocked(std::string_view path);

  Result<resolvedPath> resolveLocked(std::string_view path);
  // resolveLocked under mu_.
  Result<resolvedPath> resolveIO(std::string_view path);
  Result<resolvedPath> resolveVirtualLocked(std::string_view path);
  // A path that must name one readable file on disk (the file itself is not opened).
  Result<resolvedPath> resolvedMemberFile(std::string_view path);
  // The write target of one file: its resolved parent joined with its name.
  Result<std::pair<std::string, resolvedPath>> writableAbsLocked(std::string_view path);
  // A write target whose missing parent folders are created first.
  Result<resolvedPath> ensureWritableParentLocked(std::string_view path);
  // An existing destination folder.
  Result<resolvedPath> writableZarDirLocked(std::string_view dir);

 private:
  Engine(std::string root, config::Config cfg);

  template <class T>
  using Queues = std::vector<std::shared_ptr<base::BoundedQueue<T>>>;
  template <class T>
  Subscription<T> subscribeTo(Queues<T> Engine::*list, size_t capacity);
  template <class T>
  void deliver(Queues<T> Engine::*list, const T& ev);

  // Steps of Open and Close that belong to subsystems not built yet. Each does nothing
  // (and succeeds) until its subsystem lands and fills it in.
  void makeZizozazFetcher();
  void takeBundledExtensions();
  void makeFeatureSignals();
  void makeDownloadFetcher();
  void installLocalRunner();
  Status loadPluginHost();
  void installPluginReaders();
  void loadIncludedPlugins();
  void installPluginBackends();
  void createVirtualRegistry();
  Status recoverFileOperationStagesOnOpen();
  Status recoverBinaryTransactionsOnOpen();
  void startBinaryCleanup();
  void closeVectorTouches();
  void stopVectorBuild();
  void stopStatsRebuilds();
  Status stopBinaryCleanup(const base::Context& ctx);
  Status stopFileOperations(const base::Context& ctx);
  Status stopCatalogWork(const base::Context& ctx);
  Status stopZizozaz(const base::Context& ctx);
  Status waitStatsRebuild(const base::Context& ctx);
  Status waitVectorTouches(const base::Context& ctx);
  Status waitVectorBuild(const base::Context& ctx);
  Status shutdownPluginHost(const base::Context& ctx);
  Status closeCatalogStoresLocked();
  Status closeSideStoresLocked();
  Status restoreLocalRunner();
  Status releaseMediaEngines();
  Status releaseVisionEngine();
  Status releaseCrdtEngine();
  bool pluginHostLoaded() const;
  void syncPluginWidgetCatalog();
  void dropLiveCache();
  void enqueueProjectEvent(const base::Context& ctx, std::string_view cls, const std::string& payload, bool flush);
  void warmEnabledPackageRuntimes();

  // Path of files.sqlite.
  std::string storePath() const;
  // Removes the on-disk typed-document view cache.
  Status purgeTypedViewCache();

  // The main lock; see the header comment for what it guards.
  mutable std::mutex mu_;
  // Serialises Close; taken before every other engine lock.
  std::mutex close_mu_;
  std::atomic<bool> closing_{false};
  bool close_finished_ = false;                 // guarded by close_mu_
  std::atomic<base::Duration::rep> close_timeout_{0};  // nanoseconds; <= 0 means kCloseTimeout

  // EngineOptions::ForReading; set by Open, then never changed.
  bool for_reading_ = false;
  // Guarded by mu_.
  config::Config cfg_;
  std::shared_ptr<files::Store> store_;  // the shared index, null until first opened
  bool store_ok_ = false;
  std::map<std::string, std::shared_ptr<files::Store>, std::less<>> shards_;  // by volume id
  // Record cache of the shared index: null when not loaded. cache_gen_ rises on every
  // invalidation, so a load that ran without mu_ installs only if it is unchanged.
  std::optional<std::vector<files::Record>> cache_;
  uint64_t cache_gen_ = 0;
  // Directory keys known to exist, also empty ones.
  std::set<std::string> dirs_;
  // Serialises record cache loads; taken before mu_.
  std::mutex load_mu_;

  mutable std::shared_mutex types_mu_;
  std::shared_ptr<const doctypes::Registry> types_;  // guarded by types_mu_

  mutable std::mutex log_mu_;
  std::shared_ptr<applog::Logger> log_;  // guarded by log_mu_; absent outside serve

  // The ten topics, guarded by subs_mu_ alone; each keeps subscription order.
  std::mutex subs_mu_;
  Queues<IndexEvent> subs_;
  Queues<TagEvent> tag_subs_;
  Queues<ScanStatus> scan_subs_;
  Queues<VectorStatus> vector_subs_;
  Queues<ModelStatus> model_subs_;
  Queues<MapStatus> map_subs_;
  Queues<LabelStatus> label_subs_;
  Queues<GraphStatus> graph_subs_;
  Queues<SyncProgress> sync_subs_;
  Queues<LiveDocUIEvent> live_doc_subs_;

 public:
  // ---- Index access, scanning and apply ----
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
    std::optional<std::set<std::string>> dirs;
    bool ready = false;
  };
  // A path whose referring link files must be re-resolved; prefix: everything below too.
  struct linkTargetRef {
    std::string path;  // volume-relative
    bool prefix = false;
  };

  // The shared index for reading, running the first home scan when the project was
  // never scanned; "index not ready" when it still is not readable. The readers below
  // take mu_ themselves: call them without it.
  Result<std::shared_ptr<files::Store>> readStore();
  // The record cache of the shared index (all volumes, by volume and path), scanning
  // the home volume first when the project was never scanned.
  Result<std::vector<files::Record>> cachedRecords();
  // readStore with the caller's context for the implicit scan.
  Result<std::shared_ptr<files::Store>> ensureIndexReadable(const base::Context& ctx);
  // cachedRecords with the caller's context, plus the home scan summary.
  Result<std::pair<std::vector<files::Record>, files::Meta>> loadOrScan(const base::Context& ctx);
  // One load of the record cache without scanning; takes load_mu_ then mu_.
  Result<IndexLoad> tryLoad();
  // The record cache, loading it (under mu_) when absent; no index gives no records.
  Result<std::vector<files::Record>> ensureCacheLocked();
  // The shared index (may be null), a copy of the directory set and readiness.
  Result<FolderReadIndex> indexForFolderRead();
  // Makes a single-file lookup in the home volume answerable (first scan when needed).
  Status ensureIndexForLookup(const base::Context& ctx);
  // Drops the record cache and raises its generation; takes mu_.
  void invalidateIndexCache();
  // Drops what a finished scan made stale (activity counts, statistics, media folders).
  void invalidateDerivedCaches();
  // Purges the statistics, executable inspection and typed-view caches on request
  // (none set: all three).
  Status FlushCache(bool stats, bool inspect, bool types, bool all);
  // Forgets the in-memory executable inspection memo.
  void clearInspectMemo();
  // The record's hash (else fallback), trimmed and lower-cased.
  static std::string fileHashIdentity(std::string_view fallback, const files::Record& rec);

  // A copy of the scan state (running or last scan).
  app::ScanStatus GetScanStatus() const;
  // Whether the published state says a scan is running.
  bool scanRunning() const;
  // Runs one scan of the volume on this thread; ErrScanRunning (zero totals) while
  // another scan runs. A failed walk returns the totals it reached with its error.
  // Callers include files/scanner.h for ScanTotals.
  std::pair<files::ScanTotals, Status> ScanVolumeWithOptions(const base::Context& ctx, std::string_view volume,
                                                             const virtualvolume::Caps* caps = nullptr);
  // Starts a scan of the volume on a background thread; false while a scan runs.
  bool StartScanVolume(const base::Context& ctx, std::string_view volume);

  // Brings the index up to date for changed paths and publishes one "watch" event.
  Result<IndexEvent> Apply(const base::Context& ctx, const std::vector<std::string>& paths);
  // Apply without publishing; mu_ held by the caller, released and taken back around
  // each file inspection, so other operations may run meanwhile.
  Result<IndexEvent> applyLocked(const base::Context& ctx, const std::vector<std::string>& paths);
  // Collects the directory set once (mu_ held).
  Status ensureDirs();
  // Key of the directory set: bare rel for home, the volume path otherwise, "@<id>" for a root.
  static std::string knownDirKey(std::string_view volume, std::string_view rel);
  // Whether the path (volume path or bare home path) is a known folder (mu_ held).
  bool knownDir(std::string_view path) const;
  // Adds every ancestor folder of rel below the volume root (mu_ held).
  void addParentDirs(std::string_view volume, std::string_view rel);
  // Forgets a folder and every folder below it (mu_ held).
  void dropDirPrefix(std::string_view path);
  void dropDirPrefixVol(std::string_view volume, std::string_view rel);
  // Brings the record cache in line with one path (mu_ held).
  Status refreshCacheRecord(const files::Store& st, const resolvedPath& rp);
  // Keeps the cached records for which keep is true; the generation stays (mu_ held).
  void filterCache(const std::function<bool(const files::Record&)>& keep);
  // The record is the path: same volume, and its stored or relative path matches.
  static bool cachePathEqual(std::string_view canonical, std::string_view rel, const files::Record& rec);
  // The record is the path or lies below it, in the same volume.
  static bool cachePathUnder(std::string_view canonical, std::string_view rel, const files::Record& rec);
  // Writes the volume's index summary (mu_ held); volume empty means "home".
  Result<files::Meta> writeIndexMetaLocked(files::Store& st, base::Time at, std::string_view volume = {});

 private:
  friend struct ScanDriver;
  friend struct ApplyRun;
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

  // Seams of subsystems not built yet (statistics, thumbnails, typed-document index,
  // plugin inspectors, vectors, tags and covers, executable previews); each does
  // nothing until its subsystem lands.
  void clearActivityCaches();
  void clearMediaFolderCache();
  void bumpStatsRebuildGen();
  void scheduleStatsRebuild();
  void dropStatsMemory();
  void dropThumbsLocked(std::string_view path, bool prefix);
  void dropTagMemberships(std::string_view path, bool prefix);
  void dropCovers(std::string_view path, bool prefix);
  void dropDoc(std::string_view rel, bool prefix);
  void crunchDoc(std::string_view rel, base::Time modified);
  // The typed-document pass of a home scan; progress(done, current) after each document.
  Status indexTypedDocs(const base::Context& ctx, const std::vector<std::string>& paths,
                        const std::function<void(int64_t, const std::string&)>& progress);
  // Expands a virtual volume's root within caps; the number of members indexed.
  Result<int64_t> expandVirtualVolumeRoot(const base::Context& ctx, std::string_view volume,
                                          const virtualvolume::Caps& caps);
  void warmThumb(const base::Context& ctx, const std::string& path);
  void runScanInspectors(const base::Context& ctx, const std::vector<files::Record>& records);
  Status reResolveLinksReferencingTargets(const base::Context& ctx, files::Store& st,
                                          const std::vector<linkTargetRef>& targets);
  Status TouchVectorIndexes(const std::vector<std::string>& paths);

  // Guarded by mu_: whether dirs_ was collected (an empty set may be a collected one).
  bool dirs_loaded_ = false;
  // The one scan state and the scan claim, guarded by scan_mu_ (a leaf lock).
  mutable std::mutex scan_mu_;
  app::ScanStatus scan_state_;
  bool scan_claimed_ = false;
  // The background scan thread, guarded by scan_task_mu_ (a leaf lock); declared
  // after the stores and locks it uses, so it is joined before they are destroyed.
  std::mutex scan_task_mu_;
  ScanTask scan_task_;
  // ---- end of index access, scanning and apply ----

  // ---- Information, reads, search and activity ----
 public:
  // The project information record (configuration copy, scan state, home scan time).
  Result<app::Info> Info();
  // The health record of this engine.
  app::Health Health();
  // Live workers of the job pool and whether jobs run in this process (no pool: 0, true).
  std::pair<int, bool> workerInfo() const;
  // Sets one keyboard shortcut in config.toml and the engine's copy; returns Info.
  Result<app::Info> SetKey(std::string_view name, std::string_view chord);
  // The index record of one file; "file not found: <volume path>" when not indexed.
  Result<files::Record> File(const base::Context& ctx, std::string_view path);
  // A window of a file's bytes with its type and size.
  Result<files::Content> Content(const base::Context& ctx, std::string_view path, int64_t offset, int64_t length);
  // The file opened for ranged serving, with its status.
  Result<files::ServeFile> OpenForServe(const base::Context& ctx, std::string_view path);
  // The status of a path without following a final symbolic link.
  Result<FileStat> Stat(std::string_view path);
  // Camera, time and position of a still image.
  Result<files::EXIF> EXIF(const base::Context& ctx, std::string_view path);
  // Lines, words, bytes and encoding of a text file.
  Result<files::TextAnalysis> Analysis(const base::Context& ctx, std::string_view path);
  // Groups of indexed files with equal content hash outside the excluded volumes.
  Result<std::vector<files::DupGroup>> Duplicates(const base::Context& ctx, const std::vector<std::string>& excluded);
  // One folder's child folders and files; opts null means the empty option record.
  Result<files::Listing> Listing(const base::Context& ctx, std::string_view path,
                                 const files::BrowseOpts* opts = nullptr);
  // The names of a folder's child folders and files.
  Result<std::vector<std::string>> ChildNames(const base::Context& ctx, std::string_view path);
  // The media library view.
  Result<files::MediaListing> Media(const base::Context& ctx, const files::MediaOpts& opts);
  // Fills the file-system status of a listing's folders and of the listed folder itself.
  void statListingDirs(files::Listing* listing);
  // Fills the file-system status of one folder node.
  void fillDirStat(files::DirNode* node);
  // Per-volume figures for the statistics, in volume list order (mu_ held).
  Result<std::vector<VolumeMeta>> statsVolumeMetaLocked();
  // Makes a volume's index readable: a sharded volume never scanned is scanned first.
  Status ensureVolumeIndexReadable(const base::Context& ctx, std::string_view id);
  // Every record of the shared index (scanned first when never scanned) and of every
  // sharded volume, with the shared index's home scan summary.
  Result<std::pair<std::vector<files::Record>, files::Meta>> allIndexedRecords(const base::Context& ctx);

  // One page of search results across the index stores of the volumes (all when empty).
  Result<files::Listing> SearchModeOpts(const base::Context& ctx, std::string_view query, std::string_view mode,
                                        std::string_view folder, const std::vector<std::string>& volumes,
                                        files::BrowseOpts opts);
  // The number of files SearchModeOpts lists over all pages for the same arguments.
  Result<int> SearchHitCount(const base::Context& ctx, std::string_view query, std::string_view mode,
                             std::string_view folder, const std::vector<std::string>& volumes);
  // Fills TotalFiles and Truncated of a search result when opts.Count is set.
  Result<files::Listing> finishSearch(const base::Context& ctx, std::string_view query, std::string_view mode,
                                      std::string_view folder, const std::vector<std::string>& volumes,
                                      const files::BrowseOpts& opts, files::Listing listing);
  // The word search; extra paths count as hits when they pass the restrictions.
  Result<files::Listing> searchWords(const base::Context& ctx, std::string_view query,
                                     const std::vector<std::string>& volumes, const files::BrowseOpts& opts,
                                     const std::vector<std::string>& extra);
  // The total of searchWords.
  Result<int> searchWordsCount(const base::Context& ctx, std::string_view query,
                               const std::vector<std::string>& volumes, const std::vector<std::string>& extra);
  // The meaning search (unpaged); an empty listing while the project has no vector index.
  Result<files::Listing> searchMeaning(const base::Context& ctx, std::string_view query, std::string_view folder,
                                       const std::vector<std::string>& volumes, const files::SearchFilters& filters);
  // The index records of the vector hits' files, keyed by stored path.
  Result<std::map<std::string, files::Record>> recordsForVectorHits(const base::Context& ctx,
                                                                     const std::vector<VectorHit>& hits);

  // Files first seen most recently across the shared index and the shards (1..100).
  Result<std::vector<files::Record>> Recent(const base::Context& ctx, int limit);
  // The last seven days of the shared index and the trash.
  Result<app::Activity> Activity(const base::Context& ctx);
  // Drops the cached cohort end and counts (mu_ held); a finished scan calls it.
  void dropActivityCachesLocked();

 private:
  // The counts and index samples of one window and cohort end.
  struct activityCountCache {
    base::Time since;
    base::Time cohort;
    int64_t added = 0;
    int64_t changed = 0;
    std::vector<ActivityItem> fileSamples;
  };
  struct ActivityIndexCounts {
    int64_t added = 0;
    int64_t changed = 0;
    std::vector<ActivityItem> samples;
  };
  Result<base::Time> activityCohortEnd(const files::Store& st);
  Result<ActivityIndexCounts> activityIndex(const files::Store& st, base::Time since, base::Time cohort);
  // What a folder read of Listing or ChildNames reads (defined in reads.cpp).
  struct FolderSource;
  Result<FolderSource> folderSource(const base::Context& ctx, const files::ListingDir& ld);

  // Seams of subsystems not built yet; each answers "nothing there" until it lands:
  // the trash store, the vector index, the project statistics and public object URLs.
  Result<std::vector<TrashItem>> trashList(const base::Context& ctx);
  std::optional<std::string> vectorIndexCovering(std::string_view folder);
  Result<std::vector<VectorHit>> searchVectors(const base::Context& ctx, const std::string& index_id,
                                               std::string_view text, int k);
  Status fillMediaStats(const base::Context& ctx, const files::MediaOpts& opts, files::MediaListing& out);
  std::string publicObjectURL(std::string_view path);

  // Guarded by mu_.
  base::Time cached_activity_cohort_;
  bool cached_activity_cohort_ok_ = false;
  std::shared_ptr<const activityCountCache> cached_activity_counts_;
  // The already created shards of every sharded volume (none is created); takes mu_.
  Result<std::vector<std::shared_ptr<files::Store>>> existingShards();
  // ---- end of information, reads, search and activity ----

  // ---- Volume changes, virtual volumes and watching ----
 public:
  // What removing a volume affects.
  struct VolumeImpactCounts {
    std::string ID;
    int64_t Files = 0;
    int64_t FTS = 0;
    int64_t CanvasRefs = 0;
    int64_t ArticleRefs = 0;
    int64_t LinkRefs = 0;
    bool ScanMeta = false;

    bool operator==(const VolumeImpactCounts&) const = default;
    static constexpr auto JsonFields() {
      using json::Field;
      using V = VolumeImpactCounts;
      return json::Fields(Field("id", &V::ID), Field("files", &V::Files), Field("fts", &V::FTS),
                          Field("canvasRefs", &V::CanvasRefs), Field("articleRefs", &V::ArticleRefs),
                          Field("linkRefs", &V::LinkRefs), Field("scanMeta", &V::ScanMeta));
    }
  };
  // What a rename rewrote (or, from volumeRenameImpactLocked, would rewrite).
  struct VolumeRenameCounts {
    std::string ID;
    std::string NewID;
    int64_t Files = 0;
    int64_t FTS = 0;
    bool ScanMeta = false;
    int64_t Tags = 0;
    int64_t Folders = 0;
    int64_t LinkRefs = 0;
    int64_t CanvasRefs = 0;
    int64_t ArticleRefs = 0;
    int64_t Bindings = 0;
    int64_t Objects = 0;
    int64_t Vectors = 0;

    bool operator==(const VolumeRenameCounts&) const = default;
    static constexpr auto JsonFields() {
      using json::Field;
      using V = VolumeRenameCounts;
      return json::Fields(Field("id", &V::ID), Field("newId", &V::NewID), Field("files", &V::Files),
                          Field("fts", &V::FTS), Field("scanMeta", &V::ScanMeta), Field("tags", &V::Tags),
                          Field("folders", &V::Folders), Field("linkRefs", &V::LinkRefs),
                          Field("canvasRefs", &V::CanvasRefs), Field("articleRefs", &V::ArticleRefs),
                          Field("bindings", &V::Bindings), Field("objects", &V::Objects),
                          Field("vectors", &V::Vectors));
    }
  };

  // Adds a folder volume; mode "shared" (or empty) or "sharded", which gets a fresh key.
  Result<VolumeInfo> AddVolumeWithOptions(std::string_view id, std::string_view folder, std::string_view name,
                                          std::string_view index_mode, bool read_only);
  // Changes a folder volume's folder and name; the index is kept.
  Result<VolumeInfo> SetVolume(std::string_view id, std::string_view folder, std::string_view name);
  // Switches the index mode (moving the rows between shared index and shard) and the
  // read-only flag.
  Result<VolumeInfo> SetVolumePolicy(std::string_view id, std::string_view index_mode, bool read_only);
  // Renames a volume's id through the index and the project's stores.
  Result<VolumeRenameCounts> RenameVolume(std::string_view id, std::string_view new_id);
  // Without confirm only counts; with it purges the volume's index and removes its row.
  Result<VolumeImpactCounts> RemoveVolume(std::string_view id, bool confirm);

  // Copies a sharded volume's rows and scan summary into the shared index.
  Status copyShardToSharedLocked(std::string_view id);
  // ErrVolumeOverlap when root overlaps the project or a folder volume other than skip_id.
  Status checkVolumeOverlapLocked(std::string_view root, std::string_view skip_id);
  Result<VolumeRenameCounts> volumeRenameImpactLocked(std::string_view id, std::string_view new_id);
  Result<VolumeRenameCounts> volumeRenameLocked(std::string_view id, std::string_view new_id);
  Result<VolumeImpactCounts> volumeRemoveImpactLocked(std::string_view id);
  // Loads the configuration file again into the engine's copy.
  Status reloadConfigLocked();
  // Empties the record cache and raises its generation (mu_ held).
  void dropRecordCacheLocked();

 private:
  // Seams of stores not built yet (external-editor leases, research catalogues,
  // thumbnail stores, tags, folder covers, sync, trash, vector indexes). Each does
  // nothing and counts nothing until its store lands.
  Status refuseVolumeLeaseMutationLocked(std::string_view id);
  Status renameCatalogVolumeLocked(std::string_view id, std::string_view new_id);
  Status removeCatalogVolumeLocked(std::string_view id);
  Status closeVolumeThumbsLocked(std::string_view id);
  // Side-store counts of a rename: tags, folders, bindings, objects and vectors.
  Status countVolumeSideStoresLocked(std::string_view prefix, std::string_view id, VolumeRenameCounts& counts);
  // Side-store rewrites of a rename, in order: tags, covers, sync, trash, vectors.
  Status renameVolumeSideStoresLocked(std::string_view id, std::string_view new_id, VolumeRenameCounts& counts);
  // What the project keeps per volume outside the index (tags, covers, trash rows,
  // sync and vector entries), dropped on a confirmed removal.
  Status purgeVolumeSideStoresLocked(std::string_view id);
  // Moves a virtual volume's members in the shared index to its new id.
  Status moveVirtualMembersLocked(std::string_view id, std::string_view new_id);
  // Bare-path rewrites of the tag, folder-cover, sync and vector stores (steps that wait
  // for those stores); fills folders, bindings, objects and vectors.
  Status migrateSideStorePathsLocked(files::PathMigrateCounts& counts);

 public:
  // The virtual volume providers of this engine (created in Open, never replaced).
  virtualvolume::Registry& virtualRegistry();

  // The outcome of one expansion.
  struct VirtualExpandResult {
    std::string VolumeID;
    std::string ParentZar;
    int64_t Indexed = 0;
    bool Truncated = false;

    bool operator==(const VirtualExpandResult&) const = default;
    static constexpr auto JsonFields() {
      using json::Field;
      using V = VirtualExpandResult;
      return json::Fields(Field("volumeId", &V::VolumeID), Field("parentZar", &V::ParentZar),
                          Field("indexed", &V::Indexed), Field("truncated", &V::Truncated, json::OmitEmpty));
    }
  };
  // What one expansion lists, prepared under mu_.
  struct virtualExpandPlan {
    std::string parent;     // stored path of the expanded folder
    std::string container;  // stored path of the container (the source for the root)
    std::string memberDir;
    int64_t limit = 0;
    int64_t depth = 0;
    config::Volume row;  // source in stored form
  };

  // Declares a virtual volume (state "not_scanned"; nothing is indexed).
  Result<VolumeInfo> AddVirtualVolume(std::string_view id, std::string_view provider, std::string_view source,
                                      std::string_view name);
  // Changes provider, source and name; a new provider or source drops the indexed members.
  Result<VolumeInfo> SetVirtualVolume(std::string_view id, std::string_view provider, std::string_view source,
                                      std::string_view name);
  // Lists one folder of the volume through its provider and indexes its children.
  Result<VirtualExpandResult> ExpandVirtualVolume(const base::Context& ctx, std::string_view id,
                                                  std::string_view parent, const virtualvolume::Caps& caps);
  // The file on disk behind a project path (a container for a member); takes mu_.
  Result<std::string> ResolveZarPath(std::string_view path);
  Result<virtualExpandPlan> prepareVirtualExpandLocked(std::string_view id, std::string_view parent,
                                                       const virtualvolume::Caps& caps);
  Result<VirtualExpandResult> commitVirtualExpandLocked(const std::string& parent,
                                                        const std::vector<virtualvolume::Child>& children,
                                                        const config::Volume& row);
  // The stored path of a folder of the volume (or of its source) to expand or list.
  Result<std::string> normalizeVirtualParentLocked(std::string_view parent, const config::Volume& row);
  // A folder's children asked live from the provider (at most 1000), as records.
  Result<std::vector<files::Record>> lazyVirtualChildren(const base::Context& ctx, std::string_view folder,
                                                         const config::Volume& row);
  // A window of a resolved member's content, read through its provider.
  Result<files::Content> readVirtualContent(const base::Context& ctx, int64_t offset, int64_t length,
                                            const resolvedPath& rp);
  // A resolved member opened for ranged serving: its content, read through the provider,
  // in a sealed in-memory file positioned at its start, with the row's time.
  Result<files::ServeFile> openVirtualForServe(const base::Context& ctx, const resolvedPath& rp);
  // Drops the indexed members of every virtual volume served by the plugin.
  Status purgeVirtualPartitionsForPlugin(std::string_view plugin_id);

  // Rewrites the bare paths of the shared index's references and documents (and of the
  // side stores) into the volume form; a second run counts zeros.
  Result<files::PathMigrateCounts> MigratePaths(const base::Context& ctx);
  Result<files::PathMigrateCounts> migratePathsLocked(const base::Context& ctx);

 private:
  // The provider serving "plugin:" references through the plugin host (app/virtual_provider.h).
  // The host lands later; until then it answers every call with "virtual volume: unknown provider".
  std::shared_ptr<virtualvolume::Provider> pluginVirtualProvider();
  // It asks pluginHostLoaded before every call.
  friend class PluginVirtualProvider;
  // Set once by createVirtualRegistry before the engine is shared; read without a lock.
  std::shared_ptr<virtualvolume::Registry> vregistry_;
  // ---- end of volume changes, virtual volumes and watching ----

  // ---- File watching ----
 public:
  // Keeps the index current from change notifications of every online folder volume
  // (app/watch.h) until ctx ends, then returns no error; fails only when watching cannot
  // begin. Returns at once when ZAR_SERVER_WATCH switches watching off.
  Status StartWatch(const base::Context& ctx);

 private:
  // ---- end of file watching ----

  // Tasks whose wait Close gave up on; they finish on their own and are joined when the
  // engine is destroyed. Guarded by waiters_mu_; last, so it is destroyed (joined) first.
  std::mutex waiters_mu_;
  std::vector<std::jthread> waiters_;
};

// The index row of a resolved path: under its canonical path, else (older rows) under
// the bare relative path; not found is no error.
Result<std::optional<files::Record>> getIndexRecord(const files::Store& st, const resolvedPath& rp);
// Removes the path's index row (and, in the home volume, its bare-path row).
Status deleteIndexRecord(files::Store& st, const resolvedPath& rp);
// Capacity of the thumbnail gate: the processor count clamped to 1..4.
int thumbGateCapacity(unsigned processors);

}  // namespace zar::app
