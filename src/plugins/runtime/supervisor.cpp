#include "plugins/runtime/supervisor.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/strings.h"
#include "base/timefmt.h"
#include "platform/proc.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/problem/problem.h"
#include "plugins/runtime/start.h"

namespace zar::plugins::runtime {

namespace pc = zar::plugincontract;

namespace {

constexpr size_t kMaxEnvelopeBytes = 1048576;
constexpr auto kBusyRetry = std::chrono::milliseconds(10);
constexpr std::string_view kBusyDetail = "worker already has an active invoke";

// The pools whose invocations are running on this call's way: a host call that invokes
// one of them again would wait on itself.
inline const base::ContextKey kActivePools{"plugin invoke pools"};
using ActivePools = std::vector<std::string>;

bool isBusy(const Error& err) {
  const auto* issue = err.As<pc::PackageIssue>();
  return issue && issue->Code == "plugin.limit_exceeded" && issue->Detail == kBusyDetail;
}

std::string workerExecutable(std::string executable) {
  if (!executable.empty()) return executable;
  if (const char* exe = std::getenv("ZAR_WORKER_EXE"); exe && *exe) return exe;
  return platform::SelfImage();
}

std::chrono::nanoseconds idleFromEnvironment() {
  const char* value = std::getenv("ZAR_PLUGIN_WORKER_IDLE");
  return workerIdleTimeout(value ? value : "");
}

}  // namespace

std::chrono::nanoseconds workerIdleTimeout(std::string_view value) {
  auto parsed = base::ParseDuration(base::TrimSpace(value));
  if (parsed && *parsed > base::Duration::zero()) return std::chrono::duration_cast<std::chrono::nanoseconds>(*parsed);
  return kDefaultWorkerIdle;
}

std::string poolKey(std::string_view plugin_id, std::string_view content_digest) {
  std::string key(plugin_id);
  key.push_back('\0');
  key.append(content_digest);
  return key;
}

runtimeSupervisor::runtimeSupervisor(std::string root, std::string executable, SupervisorOptions options)
    : root_(std::move(root)),
      exe_path_(workerExecutable(std::move(executable))),
      options_(std::move(options)),
      idle_timeout_(idleFromEnvironment()) {}

runtimeSupervisor::~runtimeSupervisor() { close(); }

Result<std::string> runtimeSupervisor::readModule(const std::string& archive_path,
                                                 const std::string& module_path) const {
  return readInventoriedModule(archive_path, module_path);
}

bool runtimeSupervisor::moduleRunnableFor(std::string_view content_digest, std::string_view module) {
  {
    std::lock_guard lk(runnable_mu_);
    if (auto it = runnable_.find(content_digest); it != runnable_.end()) return it->second;
  }
  bool ok = guestModuleRunnable(module);
  std::lock_guard lk(runnable_mu_);
  runnable_.emplace(std::string(content_digest), ok);
  return ok;
}

std::optional<bool> runtimeSupervisor::cachedModuleRunnable(std::string_view content_digest) {
  std::lock_guard lk(runnable_mu_);
  if (auto it = runnable_.find(content_digest); it != runnable_.end()) return it->second;
  return std::nullopt;
}

bool runtimeSupervisor::hasWorker(std::string_view plugin_id, std::string_view content_digest) {
  return workerCountFor(plugin_id, content_digest) > 0;
}

int runtimeSupervisor::workerCountFor(std::string_view plugin_id, std::string_view content_digest) {
  std::string key = poolKey(plugin_id, content_digest);
  std::lock_guard lk(mu_);
  int n = workers_.contains(key) ? 1 : 0;
  if (auto it = extra_workers_.find(key); it != extra_workers_.end()) n += static_cast<int>(it->second.size());
  return n;
}

std::vector<std::shared_ptr<runtimeWorker>> runtimeSupervisor::workersForInvoke(std::string_view key,
                                                                                bool include_extras) {
  std::vector<std::shared_ptr<runtimeWorker>> out;
  std::lock_guard lk(mu_);
  if (auto it = workers_.find(key); it != workers_.end()) out.push_back(it->second);
  if (include_extras) {
    if (auto it = extra_workers_.find(key); it != extra_workers_.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
    }
  }
  return out;
}

void runtimeSupervisor::removeWorker(std::string_view key, const std::shared_ptr<runtimeWorker>& worker) {
  {
    std::lock_guard lk(mu_);
    if (auto it = workers_.find(key); it != workers_.end() && it->second == worker) {
      workers_.erase(it);
    } else if (auto ex = extra_workers_.find(key); ex != extra_workers_.end()) {
      std::erase(ex->second, worker);
      if (ex->second.empty()) extra_workers_.erase(ex);
    }
  }
  if (worker) worker->stop();
}

Status runtimeSupervisor::startPool(const base::Context& ctx, std::string_view plugin_id,
                                    std::string_view content_digest, const std::string& archive_path,
                                    const std::string& module_path, int count) {
  if (module_path.empty()) return {};
  std::lock_guard start(start_mu_);
  reapIdle();
  std::string key = poolKey(plugin_id, content_digest);
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail("plugin runtime is closed");
    int have = 0;
    if (auto it = workers_.find(key); it != workers_.end()) {
      it->second->touch();
      have = 1;
    }
    if (auto it = extra_workers_.find(key); it != extra_workers_.end()) have += static_cast<int>(it->second.size());
    if (have >= count) return {};
  }
  std::string module = ZAR_TRY(readModule(archive_path, module_path));
  // Spawned outside mu_: a handshake takes a while, and counting must not wait for it.
  uint32_t memory_pages = guestMemoryPages(archive_path);
  auto worker =
      ZAR_TRY(spawnWorker(ctx, exe_path_, plugin_id, content_digest, module, options_.Timeouts, memory_pages));
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      worker->stop();
      return Fail("plugin runtime is closed");
    }
    if (workers_.contains(key)) {
      extra_workers_[key].push_back(std::move(worker));
    } else {
      workers_.emplace(key, std::move(worker));
    }
  }
  startReapLoop();
  return {};
}

void runtimeSupervisor::startReapLoop() {
  std::call_once(reap_once_, [this] {
    reaper_ = std::jthread([this](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      while (!cv.wait_for(lk, stop, options_.ReapInterval, [] { return false; })) {
        if (stop.stop_requested()) return;
        reapIdle();
      }
    });
  });
}

void runtimeSupervisor::reapIdle(std::string_view skip) {
  if (idle_timeout_ <= std::chrono::nanoseconds::zero()) return;
  auto now = options_.Timeouts.Now ? options_.Timeouts.Now() : WorkerClock::now();
  auto cutoff = now - std::chrono::duration_cast<WorkerClock::duration>(idle_timeout_);
  std::vector<std::shared_ptr<runtimeWorker>> idle;
  {
    std::lock_guard lk(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->first != skip && it->second->idleSince(cutoff)) {
        idle.push_back(std::move(it->second));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = extra_workers_.begin(); it != extra_workers_.end();) {
      if (it->first != skip) {
        auto& list = it->second;
        for (auto w = list.begin(); w != list.end();) {
          if ((*w)->idleSince(cutoff)) {
            idle.push_back(std::move(*w));
            w = list.erase(w);
          } else {
            ++w;
          }
        }
      }
      it = it->second.empty() ? extra_workers_.erase(it) : std::next(it);
    }
  }
  for (auto& w : idle) w->stop();
}

void runtimeSupervisor::stop(std::string_view plugin_id) {
  std::vector<std::shared_ptr<runtimeWorker>> gone;
  // mu_ stays held while they stop, so that no lookup hands out a worker being stopped.
  std::lock_guard lk(mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->second->PluginID() == plugin_id) {
      gone.push_back(std::move(it->second));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = extra_workers_.begin(); it != extra_workers_.end();) {
    auto& list = it->second;
    for (auto w = list.begin(); w != list.end();) {
      if ((*w)->PluginID() == plugin_id) {
        gone.push_back(std::move(*w));
        w = list.erase(w);
      } else {
        ++w;
      }
    }
    it = list.empty() ? extra_workers_.erase(it) : std::next(it);
  }
  stopWorkers(std::move(gone));
}

void runtimeSupervisor::close() {
  std::call_once(close_once_, [this] {
    if (reaper_.joinable()) {
      reaper_.request_stop();
      reaper_.join();
    }
    std::vector<std::shared_ptr<runtimeWorker>> gone;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      for (auto& [key, w] : workers_) gone.push_back(std::move(w));
      for (auto& [key, list] : extra_workers_) {
        for (auto& w : list) gone.push_back(std::move(w));
      }
      workers_.clear();
      extra_workers_.clear();
    }
    stopWorkers(std::move(gone));
  });
}

void runtimeSupervisor::stopWorkers(std::vector<std::shared_ptr<runtimeWorker>> workers) {
  if (workers.size() == 1) {
    workers[0]->stop();
    return;
  }
  std::vector<std::jthread> stopping;
  stopping.reserve(workers.size());
  for (auto& w : workers) stopping.emplace_back([w] { w->stop(); });
}

Result<InvokeResult> runtimeSupervisor::invokeWithPool(const base::Context& ctx, std::string_view plugin_id,
                                                       std::string_view content_digest, std::string_view operation,
                                                       std::string_view envelope, const HostCallHandler& handler,
                                                       const InvokeAudit& audit, const pc::Blobs& input_blobs,
                                                       bool include_extras, BusyWorker busy) {
  std::string key = poolKey(plugin_id, content_digest);
  // The idle reap skips this pool: a call arriving after a quiet spell must still find
  // its worker.
  reapIdle(key);
  if (envelope.size() > kMaxEnvelopeBytes) {
    return pc::FailIssue("plugin.limit_exceeded", "invoke payload exceeds max frame size");
  }
  ActivePools active;
  if (const auto* outer = ctx.Value<ActivePools>(kActivePools)) active = *outer;
  if (std::find(active.begin(), active.end(), key) != active.end()) {
    return pc::FailIssue("plugin.limit_exceeded", std::string(kBusyDetail));
  }
  active.push_back(key);
  base::Context call_ctx = base::WithValue(ctx, kActivePools, std::move(active));
  // Waiting is for pools with extras and for callers that asked to wait.
  const bool may_wait = include_extras || busy == BusyWorker::Wait;

  bool waited = false;
  for (;;) {
    auto workers = workersForInvoke(key, include_extras);
    if (workers.empty()) {
      // The worker waited for was ended (its call cut at the deadline): this call was
      // refused for a busy worker, not for a missing one, which the next call starts.
      if (waited) return pc::FailIssue("plugin.limit_exceeded", std::string(kBusyDetail));
      return pc::FailIssue("plugin.precondition_failed", "worker not running");
    }
    bool saw_busy = false;
    for (const auto& w : workers) {
      auto r = w->invoke(call_ctx, plugin_id, content_digest, operation, envelope, handler, audit, input_blobs);
      if (r) return r;
      if (ctx.Done()) {
        if (w->Dead()) removeWorker(key, w);
        if (may_wait && isBusy(r.error())) return Fail(ctx.Err().error());
        return Fail(r.error());
      }
      if (w->Dead()) {
        removeWorker(key, w);
        if (include_extras) continue;
        return Fail(r.error());
      }
      if (isBusy(r.error())) {
        if (!may_wait) return Fail(r.error());
        saw_busy = true;
        continue;
      }
      return Fail(r.error());
    }
    if (!saw_busy) return pc::FailIssue("plugin.precondition_failed", "worker not running");
    waited = true;
    if (ctx.WaitFor(kBusyRetry)) return Fail(ctx.Err().error());
  }
}

}  // namespace zar::plugins::runtime
