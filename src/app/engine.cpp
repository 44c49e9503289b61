// Opening and closing the engine, its small services and the steps of Open and Close
// that belong to later subsystems.
#include "app/engine.h"

#include <algorithm>
#include <chrono>

#include "applog/log.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/sync.h"
#include "doctypes/registry.h"
#include "files/index/store.h"
#include "project/project.h"

namespace zar::app {

Engine::Engine(std::string root, config::Config cfg) : Root(std::move(root)), cfg_(std::move(cfg)) {}

Engine::~Engine() = default;

int thumbGateCapacity(unsigned processors) { return static_cast<int>(std::clamp(processors, 1u, 4u)); }

Result<std::shared_ptr<Engine>> Engine::Open(const std::string& root, const EngineOptions& opts) {
  auto cfg = config::Load(root);
  if (!cfg) return Fail(cfg.error());
  std::shared_ptr<Engine> e(new Engine(root, std::move(*cfg)));
  e->for_reading_ = opts.ForReading;
  e->makeZizozazFetcher();
  e->takeBundledExtensions();
  e->makeFeatureSignals();
  e->makeDownloadFetcher();
  e->installLocalRunner();
  if (auto st = e->loadPluginHost(); !st) return Fail(st.error());
  e->installPluginReaders();
  e->loadIncludedPlugins();
  if (auto st = e->ReloadTypes(); !st) return Fail(st.error());
  e->installPluginBackends();
  e->createVirtualRegistry();
  // The two recoveries may already have started work of the engine, so a failure
  // closes it before reporting; the close result is secondary to the recovery error.
  if (auto st = e->recoverFileOperationStagesOnOpen(); !st) {
    (void)e->Close();
    return Fail(st.error());
  }
  if (auto st = e->recoverBinaryTransactionsOnOpen(); !st) {
    (void)e->Close();
    return Fail(st.error());
  }
  e->startBinaryCleanup();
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
  closing_.store(true);
  base::Duration timeout(close_timeout_.load());
  if (timeout <= base::Duration::zero()) timeout = kCloseTimeout;
  auto deadline = base::WithTimeout(base::Context::Background(), timeout);
  const base::Context& ctx = deadline.ctx;
  struct CancelAtEnd {
    base::CancelFunc& f;
    ~CancelAtEnd() { f(); }
  } cancel_at_end{deadline.cancel};

  // An engine operation holding the main lock finishes before anything is torn down.
  ZAR_CHECK(waitEngineClose(ctx, "Engine operation", [this] { std::lock_guard lk(mu_); }));
  // A background scan still walking would write into the stores closed below. The task
  // stays in scan_task_ and is joined under its lock, so a Close that gave up here
  // leaves a later Close waiting for the same scan.
  {
    std::lock_guard lk(scan_task_mu_);
    if (scan_task_.cancel) scan_task_.cancel();
  }
  ZAR_CHECK(waitEngineClose(ctx, "Volume scan", [this] {
    std::lock_guard lk(scan_task_mu_);
    if (scan_task_.thread.joinable()) scan_task_.thread.join();
  }));
  closeVectorTouches();
  stopVectorBuild();
  stopStatsRebuilds();
  ZAR_CHECK(stopBinaryCleanup(ctx));
  ZAR_CHECK(stopFileOperations(ctx));
  ZAR_CHECK(stopCatalogWork(ctx));
  ZAR_CHECK(stopZizozaz(ctx));
  ZAR_CHECK(waitStatsRebuild(ctx));
  ZAR_CHECK(waitVectorTouches(ctx));
  ZAR_CHECK(waitVectorBuild(ctx));
  ZAR_CHECK(shutdownPluginHost(ctx));

  // Every close runs even after a failure; the first failure is the one reported.
  std::optional<Error> first;
  auto keep = [&first](const Status& st) {
    if (!st && !first) first = st.error();
  };
  {
    std::lock_guard lk(mu_);
    keep(closeCatalogStoresLocked());
    if (store_) {
      keep(store_->Close());
      store_.reset();
    }
    for (auto& [id, shard] : shards_) keep(shard->Close());
    shards_.clear();
    keep(closeSideStoresLocked());
    store_ok_ = false;
    cache_.reset();
    dirs_.clear();
    dirs_loaded_ = false;
  }
  keep(restoreLocalRunner());
  keep(releaseMediaEngines());
  keep(releaseVisionEngine());
  keep(releaseCrdtEngine());
  closeSubs();
  close_finished_ = true;
  if (first) return Fail(*first);
  return {};
}

config::Config Engine::ConfigSnapshot() const {
  std::lock_guard lk(mu_);
  return cfg_;
}

void Engine::SetLog(std::shared_ptr<applog::Logger> log) {
  std::lock_guard lk(log_mu_);
  log_ = std::move(log);
}

void Engine::LogEvent(std::string_view level, std::string_view event, std::initializer_list<std::string_view> kv) {
  std::shared_ptr<applog::Logger> log;
  {
    std::lock_guard lk(log_mu_);
    log = log_;
  }
  if (log) log->Event(level, event, kv);
}

std::shared_ptr<const doctypes::Registry> Engine::typeReg() const {
  std::shared_lock lk(types_mu_);
  return types_;
}

std::string Engine::storePath() const { return base::Join(project::Dir(Root), "db", "files.sqlite"); }

Status Engine::purgeTypedViewCache() { return base::RemoveAll(base::Join(project::Dir(Root), "cache", "types")); }

Status Engine::ReloadTypes() {
  syncPluginWidgetCatalog();
  auto reg = doctypes::Load(Root);
  if (!reg) return Fail(reg.error());
  auto fresh = std::make_shared<const doctypes::Registry>(std::move(*reg));
  {
    std::unique_lock lk(types_mu_);
    types_ = std::move(fresh);
  }
  Status purged = purgeTypedViewCache();
  // An engine of a reading command may not be allowed to write the project (another
  // user's); only renders use the view cache, and a reading command runs none.
  if (!purged && for_reading_) return {};
  return purged;
}

void Engine::syncPluginWidgetCatalog() {
  // Without a plugin host no plugin contributes widgets, so the set is emptied.
  if (!pluginHostLoaded()) {
    doctypes::SetPluginWidgetIDs({});
    return;
  }
}

void Engine::WarmPackageRuntimes() {
  if (pluginHostLoaded()) warmEnabledPackageRuntimes();
}

// ---- Steps of later subsystems ----
// Each step below belongs to a subsystem that is not built yet (web collections, UI
// extensions, thumbnails, job runner, plugin host, virtual volume registry, file
// operations and binary transactions, vectors, statistics, catalogues, side stores,
// media/vision/CRDT engines); it does nothing and succeeds until that subsystem lands.
void Engine::makeZizozazFetcher() {}
void Engine::takeBundledExtensions() {}
void Engine::makeFeatureSignals() {}
void Engine::makeDownloadFetcher() {}
void Engine::installLocalRunner() {}
Status Engine::loadPluginHost() { return {}; }
void Engine::installPluginReaders() {}
void Engine::loadIncludedPlugins() {}
void Engine::installPluginBackends() {}
Status Engine::recoverFileOperationStagesOnOpen() { return {}; }
Status Engine::recoverBinaryTransactionsOnOpen() { return {}; }
void Engine::startBinaryCleanup() {}
void Engine::closeVectorTouches() {}
void Engine::stopVectorBuild() {}
void Engine::stopStatsRebuilds() {}
Status Engine::stopBinaryCleanup(const base::Context&) { return {}; }
Status Engine::stopFileOperations(const base::Context&) { return {}; }
Status Engine::stopCatalogWork(const base::Context&) { return {}; }
Status Engine::stopZizozaz(const base::Context&) { return {}; }
Status Engine::waitStatsRebuild(const base::Context&) { return {}; }
Status Engine::waitVectorTouches(const base::Context&) { return {}; }
Status Engine::waitVectorBuild(const base::Context&) { return {}; }
Status Engine::shutdownPluginHost(const base::Context&) { return {}; }
Status Engine::closeCatalogStoresLocked() { return {}; }
Status Engine::closeSideStoresLocked() { return {}; }
Status Engine::restoreLocalRunner() { return {}; }
Status Engine::releaseMediaEngines() { return {}; }
Status Engine::releaseVisionEngine() { return {}; }
Status Engine::releaseCrdtEngine() { return {}; }
bool Engine::pluginHostLoaded() const { return false; }
void Engine::dropLiveCache() {}
void Engine::enqueueProjectEvent(const base::Context&, std::string_view, const std::string&, bool) {}
void Engine::warmEnabledPackageRuntimes() {}

}  // namespace zar::app
