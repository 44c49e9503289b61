// The statistics room: the project statistics behind a disk cache keyed by the index's
// scan metadata and a memory cache of the last result per exclusion set (served only as
// a stale copy while a scan runs), the media folder cache (the folders of a media
// listing, in memory and on disk by the index state and the listing's filters), and the
// one background rebuild that refills both after scans. A class over the engine core
// and the index room, and one of the index's listeners (a finished walk makes both
// caches stale and asks for a rebuild, a flush purges them); thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/index/listener.h"
#include "base/context.h"
#include "base/error.h"
#include "files/query/media_library.h"
#include "stats/stats.h"

namespace zar::files {
class Store;
}

namespace zar::app {

class Core;
class FileIndex;

// <root>/.zevarizov/cache/stats/<identity>.json.
std::string statsCachePath(const std::string& root, std::string_view identity);
// The stored statistics of identity; nullopt for a miss (no file, a file that does not
// decode, or one stored for another identity).
Result<std::optional<stats::Statistics>> loadCachedStats(const std::string& root, std::string_view identity);
// Writes the cache file of identity and removes the files of every other identity, so a
// project that changes often keeps one file instead of one per change.
Status persistCachedStats(const std::string& root, std::string_view identity, const stats::Statistics& s);
// The identity of one index (its scan metadata, file count and the exclusions); a
// missing index gives "".
Result<std::string> statsCacheIdentity(const files::Store* store, const std::vector<std::string>& exclude);

// <root>/.zevarizov/cache/media-folders/<identity>.json.
std::string mediaFolderCachePath(const std::string& root, std::string_view identity);
// The identity of one media folder list: the index state with the exclusions, and the
// listing's volume, kind, format, query and extension filter (not its folder or page).
Result<std::string> mediaFolderCacheIdentity(const files::Store& store, const std::vector<std::string>& filter,
                                             const files::MediaOpts& opts);
// The folder list stored for identity; nullopt for a miss (no file, a file that does
// not decode, or one stored for another identity).
Result<std::optional<std::vector<files::DirNode>>> loadCachedMediaFolders(const std::string& root,
                                                                         std::string_view identity);
// Writes the cache file of identity.
Status persistCachedMediaFolders(const std::string& root, std::string_view identity,
                                 const std::vector<files::DirNode>& folders);

class ProjectStats : public IndexListener {
 public:
  ProjectStats(Core& core, FileIndex& index) : core_(core), index_(index) {}
  ~ProjectStats() override;
  ProjectStats(const ProjectStats&) = delete;
  ProjectStats& operator=(const ProjectStats&) = delete;

  // The statistics of every indexed record outside the excluded volumes; with
  // allowStale the last result for these exclusions may answer while a scan runs.
  Result<stats::Statistics> stats(const base::Context& ctx, const std::vector<std::string>& exclude, bool allowStale);
  // The entity tag of the statistics: the identity in double quotes, or "".
  std::string StatsETag(const std::vector<std::string>& exclude);
  // The identity of the whole project's index state and the exclusions.
  Result<std::string> statsCacheIdentityAll(const std::vector<std::string>& exclude);
  // Drops the whole memory cache.
  void dropStatsMemory();

  // The folders holding the filter's media rows of one index, from memory, disk or a
  // query; always a fresh copy the caller may change.
  Result<std::vector<files::DirNode>> cachedMediaFolders(const files::Store& store,
                                                         const std::vector<std::string>& filter,
                                                         const files::MediaOpts& opts);
  // Drops the media folder cache in memory and on disk (after every successful scan).
  void clearMediaFolderCache();
  // Fills the default folder list of each media kind over the project index.
  void prewarmMediaFolderCaches();

  // Asks for a background rebuild of the whole project's statistics.
  void scheduleStatsRebuild();
  // Raises the rebuild generation without starting anything.
  void bumpStatsRebuildGen();
  // Asks for a rebuild when the disk lacks the current result (server start).
  void WarmStatsCache();
  // Close: no rebuild starts again and the running computation is cancelled.
  void stopStatsRebuilds();
  // Blocks until no rebuild task exists.
  void waitStatsRebuildIdle();
  // Whether no rebuild task exists now.
  bool statsRebuildIdle();
  // The number of rebuild runs so far (for the rebuild's own tests).
  uint64_t rebuildRuns() const { return rebuild_runs_.load(); }
  // For the rebuild's own tests: called on the rebuild task at the start of every run,
  // before it computes, so a test can hold a run. Set it while no rebuild runs.
  void setRebuildRunHook(std::function<void()> hook);

  // As a listener of the index: a walk that wrote its rows drops the disk caches and
  // the media folders and raises the rebuild generation; a successful scan of the home
  // volume asks for a rebuild; a flush of the statistics waits out a running rebuild,
  // then purges the disk and memory caches.
  void scanWritten() override;
  void scanFinished(const ScanEnd& end) override;
  void cachesFlushed(const CacheFlush& flush) override;

 private:
  struct statsMemoryEntry {
    std::string identity;
    stats::Statistics stats;
  };
  static std::string statsMemoryKey(std::vector<std::string> exclude);
  void rememberStats(const std::string& identity, const std::vector<std::string>& exclude,
                     const stats::Statistics& s);
  std::optional<stats::Statistics> staleStats(const std::vector<std::string>& exclude);
  std::optional<statsMemoryEntry> staleEntry(const std::vector<std::string>& exclude);
  // Steps 2 and 3 of a request: the disk hit or the stale copy; nullopt to compute.
  Result<std::optional<stats::Statistics>> cachedAnswer(const std::string& identity,
                                                        const std::vector<std::string>& exclude, bool allowStale);
  Result<std::pair<std::vector<files::Record>, files::Meta>> loadOrScanForStats(const base::Context& ctx);
  void runStatsRebuild(uint64_t gen);
  void rememberMediaFolders(const std::string& identity, const std::vector<files::DirNode>& folders);

  Core& core_;
  FileIndex& index_;

  // One computation at a time; taken before the engine's main lock.
  std::mutex statsComputeMu_;
  // A leaf lock over the memory cache.
  std::shared_mutex statsMemoryMu_;
  std::map<std::string, statsMemoryEntry> statsMemory_;

  // Guards the generation, the running flag, the cancel and the run hook; the stop flag
  // is set under it.
  std::mutex statsRebuildMu_;
  std::condition_variable statsRebuildIdle_;
  uint64_t statsRebuildGen_ = 0;
  bool statsRebuildRunning_ = false;
  base::CancelFunc statsRebuildCancel_;
  std::atomic<bool> statsRebuildStop_{false};
  std::atomic<uint64_t> rebuild_runs_{0};
  std::function<void()> rebuild_run_hook_;
  std::jthread statsRebuildTask_;

  // A leaf lock over the media folder lists by identity; never held during a query or
  // file input and output, so two misses at once both compute and the later write wins.
  std::shared_mutex mediaFolderMu_;
  std::map<std::string, std::vector<files::DirNode>> mediaFolderMem_;
};

}  // namespace zar::app
