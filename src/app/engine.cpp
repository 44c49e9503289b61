// Opening and closing the engine: its parts in their fixed order, the one deadline of
// Close, and the small services the engine keeps itself.
#include "app/engine.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "applog/log.h"
#include "base/sync.h"
#include "doctypes/registry.h"
#include "project/project.h"

namespace zar::app {

Engine::Engine(std::string root, config::Config cfg, const EngineOptions& opts)
    : Root(root), core_(std::move(root), std::move(cfg), opts.ForReading, opts.ReadsPagesOnce) {
  registerSideStores(core_);
}

Engine::~Engine() = default;

int thumbGateCapacity(unsigned processors) { return static_cast<int>(std::clamp(processors, 1u, 4u)); }

std::vector<EnginePart*> Engine::parts() {
  // Close runs these backwards: the scan stops first, the stores close after every
  // task that writes them, and the subscriptions end last.
  return {&core_.events(), &local_engines_, &index_stores_, &plugin_host_, &virtual_, &background_, &index_};
}

Result<std::shared_ptr<Engine>> Engine::Open(const std::string& root, const EngineOptions& opts) {
  auto cfg = config::Load(root);
  if (!cfg) return Fail(cfg.error());
  std::shared_ptr<Engine> e(new Engine(root, std::move(*cfg), opts));
  for (EnginePart* p : e->parts()) {
    if (auto st = p->Open(); !st) {
      // The close result is secondary to the open error.
      if (p->CloseOnFailedOpen()) (void)e->Close();
      return Fail(st.error());
    }
  }
  return e;
}

Result<std::shared_ptr<Engine>> Engine::Discover(const std::string& working_dir, const std::string& root_option,
                                                 const EngineOptions& opts) {
  auto root = project::Discover(working_dir, root_option);
  if (!root) return Fail(root.error());
  return Open(*root, opts);
}

Status Engine::waitEngineClose(const base::Context& ctx, std::string_view name, std::function<void()> step) {
  // The queue outlives this call when the wait gives up: the task still reports into it.
  auto done = std::make_shared<base::BoundedQueue<int>>(1);
  std::jthread task([done, step = std::move(step)] {
    step();
    done->TrySend(0);
  });
  if (done->Receive(ctx)) return {};
  Error cause = ctx.Err() ? Error(base::ErrDeadlineExceeded) : ctx.Err().error();
  {
    std::lock_guard lk(waiters_mu_);
    waiters_.push_back(std::move(task));
  }
  return Fail(Errorf("%s did not stop before stores close: %w", name, cause));
}

Status Engine::Close() {
  std::lock_guard close_lock(close_mu_);
  if (close_finished_) return {};
  core_.closing_.store(true);
  base::Duration timeout(close_timeout_.load());
  if (timeout <= base::Duration::zero()) timeout = kCloseTimeout;
  // Far enough to mean "never" without overflowing the clock.
  timeout = std::min<base::Duration>(timeout, std::chrono::hours(24 * 365 * 100));
  CloseDeadline deadline(base::Context::Clock::now() + timeout);
  CloseWait wait = [this, &deadline](std::string_view name, std::function<void()> step) {
    return waitEngineClose(deadline.ctx(), name, std::move(step));
  };

  // An engine operation holding the main lock finishes before anything is torn down.
  // Each wait of Close runs its step on a task of its own; a wait whose condition
  // already holds is skipped, so a one-shot command closes without starting any.
  if (core_.mu_.try_lock()) {
    core_.mu_.unlock();
  } else {
    ZAR_CHECK(wait("Engine operation", [this] { std::lock_guard lk(core_.mu_); }));
  }
  // Up to the stores a failed wait stops Close with everything after it still open;
  // from the stores on every close runs and the first failure is reported.
  std::optional<Error> first;
  bool teardown = false;
  auto list = parts();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (*it == &index_stores_) teardown = true;
    Status st = (*it)->Close(deadline, wait);
    if (st) continue;
    if (!teardown) return st;
    if (!first) first = st.error();
  }
  close_finished_ = true;
  if (first) return Fail(*first);
  return {};
}

config::Config Engine::ConfigSnapshot() const {
  auto lk = core_.lock();
  return core_.cfg_;
}

std::shared_ptr<const config::Config> Engine::ConfigView() const { return core_.configView(); }

void Engine::SetLog(std::shared_ptr<applog::Logger> log) {
  std::lock_guard lk(core_.log_mu_);
  core_.log_ = std::move(log);
}

void Engine::LogEvent(std::string_view level, std::string_view event, std::initializer_list<std::string_view> kv) {
  core_.logEvent(level, event, kv);
}

Status Engine::ReloadTypes() {
  syncPluginWidgetCatalog();
  auto defs = doctypes::ReadDefinitions(Root);
  if (!defs) return Fail(defs.error());
  core_.setTypeDefinitions(std::move(*defs));
  Status purged = core_.purgeTypedViewCache();
  // An engine of a reading command may not be allowed to write the project (another
  // user's); only renders use the view cache, and a reading command runs none.
  if (!purged && core_.for_reading_) return {};
  return purged;
}

void Engine::syncPluginWidgetCatalog() {
  if (!core_.pluginHostLoaded()) {
    doctypes::SetPluginWidgetIDs({});
    return;
  }
}

app::Health HealthOf(Engine* e) {
  if (!e) return app::Health{};
  return e->Reads().Health();
}

// With no plugin host there are no package runtimes to prepare: this does nothing.
void Engine::WarmPackageRuntimes() {}

}  // namespace zar::app
