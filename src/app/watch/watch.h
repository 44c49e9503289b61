// File watching while the server runs: one change notifier per online folder volume
// feeds its debounced batches into the index's Apply, falling back to a rescan of the volume
// when the update fails or events were lost; a reconciliation every 2 s follows the
// volume list. The free functions are pure. volumeWatchManager is driven by one thread
// (run/syncWatchers); its watcher threads and stopAll may run beside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/volumes.h"
#include "base/context.h"
#include "base/error.h"

namespace zar::app {

class Core;
class FileIndex;
class FileWatch;
class ProjectVolumes;

// A batch is delivered this long after its last change...
inline constexpr std::chrono::milliseconds kWatchDebounce{250};
// ...and at the latest this long after its first one.
inline constexpr std::chrono::milliseconds kWatchMaxWait{2000};
// How often the watched set is reconciled with the volume list.
inline constexpr std::chrono::milliseconds kWatchReconcileInterval{2000};
// How often a rescan refused by a running scan is tried again.
inline constexpr std::chrono::milliseconds kWatchRescanRetry{100};

// Whether ZAR_SERVER_WATCH leaves watching on: empty, unset or anything but "0", "no",
// "off" and "false" (trimmed, any case) is on.
bool watchEnabled();
// True when a path (slash form) is "_zar/types" or lies below it.
bool typesTreeChanged(const std::vector<std::string>& paths);
// The volume-relative paths as Apply expects them: unchanged for "home", else volume paths.
std::vector<std::string> watchApplyPaths(std::string_view volume, const std::vector<std::string>& paths);

// Settings of one watch run; the defaults are the server's.
struct WatchOptions {
  std::chrono::nanoseconds debounce = kWatchDebounce;
  std::chrono::nanoseconds maxWait = kWatchMaxWait;
  std::chrono::nanoseconds reconcile = kWatchReconcileInterval;
  std::chrono::nanoseconds rescanRetry = kWatchRescanRetry;
  // Runs one rescan of a volume; unset means the index's ScanVolumeWithOptions without caps.
  std::function<Status(const base::Context&, const std::string&)> rescan;
  // Called on a watcher's thread once its notifier watches the whole tree.
  std::function<void(const std::string& volume)> onReady;
};

// StartWatch with explicit settings: loads (or first scans) the index, collects the
// directory set and runs a manager until ctx ends. Off by ZAR_SERVER_WATCH returns at once.
Status startWatch(FileWatch& watch, const base::Context& ctx, WatchOptions opts);

// The watch room of the engine: StartWatch keeps the index current from change
// notifications of every online folder volume until ctx ends, then returns no error;
// fails only when watching cannot begin. Returns at once when ZAR_SERVER_WATCH switches
// watching off. A class over the engine core, the index and the volume list;
// reloadTypes is the engine's type reload, run when a batch touches the type folder.
class FileWatch {
 public:
  FileWatch(Core& core, FileIndex& index, ProjectVolumes& volumes, std::function<Status()> reloadTypes)
      : core_(core), index_(index), volumes_(volumes), reload_types_(std::move(reloadTypes)) {}
  Status StartWatch(const base::Context& ctx);

 private:
  friend class volumeWatchManager;
  friend Status startWatch(FileWatch& watch, const base::Context& ctx, WatchOptions opts);

  Core& core_;
  FileIndex& index_;
  ProjectVolumes& volumes_;
  std::function<Status()> reload_types_;
};

// The watchers of one StartWatch call, by volume id. Lock order: the engine's locks are
// never taken while mu_ is held. The watch room must outlive the manager.
class volumeWatchManager {
 public:
  explicit volumeWatchManager(FileWatch& watch, WatchOptions opts = {});
  ~volumeWatchManager();
  volumeWatchManager(const volumeWatchManager&) = delete;
  volumeWatchManager& operator=(const volumeWatchManager&) = delete;

  // Reconciles at once and then every opts.reconcile until ctx ends; stops and joins
  // every watcher before returning. Never fails.
  Status run(const base::Context& ctx);
  // Starts watchers for wanted volumes (online, not virtual) and cancels the others;
  // a failed volume listing changes nothing.
  void syncWatchers(const base::Context& ctx);
  // Cancels every watcher and forgets it (their threads are joined by run or the destructor).
  void stopAll();
  // Watches one volume until ctx ends or the notifier fails; token names its entry.
  void runVolume(const base::Context& ctx, const VolumeInfo& vol, uint64_t token);

  // The change handler of a volume's watcher: types reload, Apply, rescan on failure.
  void onChange(const base::Context& ctx, const std::string& volume, const std::vector<std::string>& rels);
  // The overflow handler: rescans unless ctx ended.
  void onOverflow(const base::Context& ctx, const std::string& volume);
  // One rescan of the volume; refused by a running scan, it waits in this thread and
  // runs once the claim is free, or is dropped when ctx ends.
  void rescanVolume(const base::Context& ctx, const std::string& volume);
  // The ids watched now, sorted.
  std::vector<std::string> activeVolumes() const;

 private:
  struct activeWatcher {
    uint64_t token = 0;
    base::CancelFunc cancel;
  };
  struct watcherThread {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  // Joins the threads of watchers that have ended (all when every is set).
  void reapThreads(bool every);

  FileWatch& watch_;
  WatchOptions opts_;
  mutable std::mutex mu_;
  // Guarded by mu_: one entry per running watcher; token tells a watcher's own entry
  // from one a later reconciliation made for a new watcher of the same volume.
  std::map<std::string, activeWatcher, std::less<>> active_;
  uint64_t next_token_ = 0;
  // Guarded by threads_mu_; joined without any lock held, since exiting watchers take mu_.
  std::mutex threads_mu_;
  std::vector<watcherThread> threads_;
};

}  // namespace zar::app
