// The statistics room: the project statistics behind a disk cache keyed by the index's
// scan metadata and a memory cache of the last result per exclusion set (served only as
// a stale copy while a scan runs), and the one background rebuild that refills the disk
// cache after scans. A class over the engine core, the index room and the reads room.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "stats/stats.h"

namespace zar::files {
class Store;
}

namespace zar::app {

class Core;
class FileIndex;
class ProjectReads;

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

class ProjectStats {
 public:
  ProjectStats(Core& core, FileIndex& index, ProjectReads& reads) : core_(core), index_(index), reads_(reads) {}
  ~ProjectStats();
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
  // The number of rebuild runs so far (for the rebuild's own tests).
  uint64_t rebuildRuns() const { return rebuild_runs_.load(); }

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

  Core& core_;
  FileIndex& index_;
  ProjectReads& reads_;

  // One computation at a time; taken before the engine's main lock.
  std::mutex statsComputeMu_;
  // A leaf lock over the memory cache.
  std::shared_mutex statsMemoryMu_;
  std::map<std::string, statsMemoryEntry> statsMemory_;

  // Guards the generation, the running flag and the cancel; the stop flag is set under it.
  std::mutex statsRebuildMu_;
  std::condition_variable statsRebuildIdle_;
  uint64_t statsRebuildGen_ = 0;
  bool statsRebuildRunning_ = false;
  base::CancelFunc statsRebuildCancel_;
  std::atomic<bool> statsRebuildStop_{false};
  std::atomic<uint64_t> rebuild_runs_{0};
  std::jthread statsRebuildTask_;
};

}  // namespace zar::app
