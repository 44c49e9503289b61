// The plugin-worker children of one host, in one pool per release (plugin id and content
// digest): a primary worker and, for callers that ask for more, extra workers in start
// order. It starts workers, hands them to invocations, reaps the ones left idle and
// stops them per plugin or all at once. Safe to share between threads.
// Lock order: start_mu_, then mu_, then a worker's own lock; stops made by reapIdle,
// removeWorker and close run outside mu_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugincontract/blobs/blobs.h"
#include "plugins/runtime/worker.h"

namespace zar::plugins::runtime {

// How long a worker may stay unused before it is stopped, unless set by the environment.
inline constexpr std::chrono::minutes kDefaultWorkerIdle{5};

// The idle time that ZAR_PLUGIN_WORKER_IDLE's value gives: a duration above zero once
// trimmed, else kDefaultWorkerIdle.
std::chrono::nanoseconds workerIdleTimeout(std::string_view value);

// The key of a release's pool: the plugin id, one NUL, the content digest.
std::string poolKey(std::string_view plugin_id, std::string_view content_digest);

// Whether an invocation that finds its single worker busy waits for it. Conversions
// wait (a caller converting many files through one release wants each done); actions,
// inspectors, event deliveries, service ticks and the other calls are told at once.
enum class BusyWorker { Refuse, Wait };

struct SupervisorOptions {
  WorkerTimeouts Timeouts;
  std::chrono::nanoseconds ReapInterval = std::chrono::seconds(60);
};

class runtimeSupervisor {
 public:
  // executable empty: $ZAR_WORKER_EXE when set, else this program. The idle time comes
  // from $ZAR_PLUGIN_WORKER_IDLE.
  runtimeSupervisor(std::string root, std::string executable, SupervisorOptions options = {});
  runtimeSupervisor(const runtimeSupervisor&) = delete;
  runtimeSupervisor& operator=(const runtimeSupervisor&) = delete;
  // Closes: ends the reap task and stops every worker.
  ~runtimeSupervisor();

  const std::string& root() const { return root_; }
  const std::string& exePath() const { return exe_path_; }
  std::chrono::nanoseconds idleTimeout() const { return idle_timeout_; }

  // The guest module member of the archive, checked against its inventory
  // (readInventoriedModule).
  Result<std::string> readModule(const std::string& archive_path, const std::string& module_path) const;
  // guestModuleRunnable of the release's module, worked out once per content digest:
  // the digest binds the inventory, and the module read is checked against it.
  bool moduleRunnableFor(std::string_view content_digest, std::string_view module);
  // The verdict moduleRunnableFor already worked out for the digest, if any, so that a
  // caller that has one need not read the module again.
  std::optional<bool> cachedModuleRunnable(std::string_view content_digest);

  // Adds at most one worker to the release's pool, when it has fewer than count (an
  // empty module path adds none). Reaps idle workers first.
  Status startPool(const base::Context& ctx, std::string_view plugin_id, std::string_view content_digest,
                   const std::string& archive_path, const std::string& module_path, int count);
  // Whether the pool has a primary or an extra worker.
  bool hasWorker(std::string_view plugin_id, std::string_view content_digest);
  // 1 for a primary plus the number of extras.
  int workerCountFor(std::string_view plugin_id, std::string_view content_digest);
  // A copy of the pool: the primary first (when present), then the extras when asked.
  std::vector<std::shared_ptr<runtimeWorker>> workersForInvoke(std::string_view key, bool include_extras);
  // Takes worker out of the pool (a primary is not replaced by an extra) and stops it.
  void removeWorker(std::string_view key, const std::shared_ptr<runtimeWorker>& worker);
  // Stops every worker of the plugin, whatever its digest.
  void stop(std::string_view plugin_id);
  // Stops the workers idle for idleTimeout, except those of the pool skip (an
  // invocation about to use its pool must find it there).
  void reapIdle(std::string_view skip = {});
  // Once: ends the reap task and stops every worker. Later calls do nothing.
  void close();

  // Runs operation with envelope on a worker of the release's pool (the primary, and the
  // extras when include_extras), answering host calls with handler. Envelopes over
  // 1 MiB are refused before a worker is chosen; a lost worker is removed (and with
  // extras the next one tried); busy workers are retried every 10 ms while busy says
  // Wait or the pool has extras. A nested invocation of a release from inside one of
  // its own host calls fails at once with the busy issue. Errors are not mapped.
  Result<InvokeResult> invokeWithPool(const base::Context& ctx, std::string_view plugin_id,
                                      std::string_view content_digest, std::string_view operation,
                                      std::string_view envelope, const HostCallHandler& handler,
                                      const InvokeAudit& audit, const plugincontract::Blobs& input_blobs,
                                      bool include_extras, BusyWorker busy = BusyWorker::Refuse);

 private:
  void startReapLoop();
  // Stops workers side by side, so that a hung plugin costs one grace, not one per child.
  static void stopWorkers(std::vector<std::shared_ptr<runtimeWorker>> workers);

  const std::string root_;
  const std::string exe_path_;
  const SupervisorOptions options_;
  const std::chrono::nanoseconds idle_timeout_;

  // Held for a whole startPool, so that two starts of one pool never both add a worker.
  std::mutex start_mu_;
  std::mutex mu_;  // guards workers_, extra_workers_, closed_
  std::map<std::string, std::shared_ptr<runtimeWorker>, std::less<>> workers_;
  // A key never maps to an empty list.
  std::map<std::string, std::vector<std::shared_ptr<runtimeWorker>>, std::less<>> extra_workers_;
  bool closed_ = false;

  std::mutex runnable_mu_;  // a leaf; guards runnable_
  std::map<std::string, bool, std::less<>> runnable_;

  std::once_flag reap_once_;
  std::once_flag close_once_;
  std::jthread reaper_;  // started by the first successful pool start
};

}  // namespace zar::plugins::runtime
