// The engine's job runner switch: the in-process runner until the server starts the
// worker pool (or a scan's first job does), and back to it when the engine closes.
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "app/core/core.h"
#include "files/index/store.h"
#include "jobs/pool.h"
#include "jobs/runner.h"
#include "media/engines.h"

namespace zar::app {

namespace {

// Files only the video engine decodes: videos and the heavy still formats. Audio does
// not count: its conversions are rare and start the engine on their own.
const std::vector<std::string>& ffmpegExtensions() {
  static const std::vector<std::string> exts{".mp4", ".m4v", ".mov", ".webm", ".mkv", ".ogv", ".avi", ".wmv",
                                             ".flv", ".mpg", ".mpeg", ".3gp", ".heic", ".heif", ".avif"};
  return exts;
}

}  // namespace

std::shared_ptr<jobs::Runner> Core::runner() {
  {
    std::shared_lock lk(jobs_mu_);
    if (jobs_) return jobs_;
  }
  {
    std::lock_guard start(workers_on_demand_mu_);
    if (std::exchange(workers_on_demand_, false)) (void)startWorkers();
  }
  {
    std::shared_lock lk(jobs_mu_);
    if (jobs_) return jobs_;
  }
  static const std::shared_ptr<jobs::Runner> local = std::make_shared<jobs::Local>();
  return local;
}

void Core::startWorkersOnFirstJob() {
  std::lock_guard start(workers_on_demand_mu_);
  workers_on_demand_ = true;
}

bool Core::workersOnFirstJob() {
  std::lock_guard start(workers_on_demand_mu_);
  return workers_on_demand_;
}

void Core::useRunner(std::shared_ptr<jobs::Runner> r) {
  std::unique_lock lk(jobs_mu_);
  jobs_ = std::move(r);
}

bool Core::hasFFmpegWork() {
  {
    auto lk = lock();
    auto st = ensureStore(false);
    if (!st || !*st) return false;
    auto has = (*st)->HasExtension(ffmpegExtensions());
    if (has && *has) return true;
  }
  // A sharded volume's files live only in its own index: a project whose videos all
  // sit on such a volume still has work for the video engine.
  auto shards = existingShards();
  if (!shards) return false;
  for (const auto& shard : *shards) {
    auto has = shard->HasExtension(ffmpegExtensions());
    if (has && *has) return true;
  }
  return false;
}

bool Core::startWorkers() {
  int64_t n;
  {
    auto lk = lock();
    n = cfg_.Jobs.Workers;
  }
  if (n < 0) return false;
  std::function<void(const Error&)> warn;
  {
    std::lock_guard lk(log_mu_);
    if (log_) warn = [this](const Error& err) { logEvent("warn", "worker", {"err", err.Message()}); };
  }
  auto pool = jobs::NewPool(Root, static_cast<int>(n), {}, !hasFFmpegWork(), std::move(warn));
  if (!pool) return false;
  std::shared_ptr<jobs::Runner> previous;
  {
    std::unique_lock lk(jobs_mu_);
    previous = std::exchange(jobs_, *pool);
  }
  // A second start replaces the first pool, which must not keep its children.
  if (auto old = std::dynamic_pointer_cast<jobs::Pool>(previous)) (void)old->Close();
  return true;
}

void Core::warmMedia() {
  if (!hasFFmpegWork()) return;
  std::lock_guard lk(warm_mu_);
  if (warm_.joinable()) return;
  warm_ = std::jthread([root = Root] { (void)media::For(root)->StartVideo(); });
}

std::pair<int, bool> Core::workerInfo() const {
  std::shared_lock lk(jobs_mu_);
  if (auto pool = std::dynamic_pointer_cast<jobs::Pool>(jobs_)) return {static_cast<int>(pool->Live()), false};
  return {0, true};
}

Status Core::restoreLocalRunner() {
  {
    // A job sent while the engine closes runs in process rather than start a pool.
    std::lock_guard start(workers_on_demand_mu_);
    workers_on_demand_ = false;
  }
  std::shared_ptr<jobs::Runner> previous;
  {
    std::unique_lock lk(jobs_mu_);
    previous = std::move(jobs_);
    jobs_.reset();
  }
  // The media warm-up is not waited for: it holds its own reference to the engines it
  // prepares, and the core joins it when it goes.
  if (auto pool = std::dynamic_pointer_cast<jobs::Pool>(previous)) return pool->Close();
  return {};
}

}  // namespace zar::app
