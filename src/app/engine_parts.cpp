// The open and close steps of engine_parts.h, in the order the engine runs them.
#include "app/engine_parts.h"

#include <optional>

#include "app/binary/binary_transactions.h"
#include "app/core/core.h"
#include "app/engine.h"
#include "app/fileops/file_operations.h"
#include "app/save/project_saves.h"
#include "app/stats/project_stats.h"
#include "media/engines.h"

namespace zar::app {

namespace {

// Every close of the teardown runs even after a failure; the first failure is the one
// reported.
struct FirstFailure {
  std::optional<Error> first;
  void keep(const Status& st) {
    if (!st && !first) first = st.error();
  }
  Status result() const {
    if (first) return Fail(*first);
    return {};
  }
};

}  // namespace

Status LocalEngines::Open() {
  makeZizozazFetcher();
  takeBundledExtensions();
  makeFeatureSignals();
  makeDownloadFetcher();
  installLocalRunner();
  return {};
}

Status LocalEngines::Close(CloseDeadline&, const CloseWait&) {
  FirstFailure f;
  f.keep(restoreLocalRunner());
  f.keep(releaseMediaEngines());
  f.keep(releaseVisionEngine());
  f.keep(releaseCrdtEngine());
  return f.result();
}

void LocalEngines::makeZizozazFetcher() {}
void LocalEngines::takeBundledExtensions() {}
void LocalEngines::makeFeatureSignals() {}
void LocalEngines::makeDownloadFetcher() {}
// The core answers the in-process runner while no pool is installed.
void LocalEngines::installLocalRunner() {}
Status LocalEngines::restoreLocalRunner() { return core_.restoreLocalRunner(); }
Status LocalEngines::releaseMediaEngines() { return media::Release(core_.Root); }
Status LocalEngines::releaseVisionEngine() { return {}; }
Status LocalEngines::releaseCrdtEngine() { return {}; }

Status IndexStores::Close(CloseDeadline&, const CloseWait&) {
  FirstFailure f;
  auto lk = core_.lock();
  f.keep(closeCatalogStoresLocked());
  f.keep(core_.closeStoresLocked());
  return f.result();
}

Status IndexStores::closeCatalogStoresLocked() { return {}; }

Status PluginHost::Open() {
  ZAR_CHECK(loadPluginHost());
  installPluginReaders();
  loadIncludedPlugins();
  // The registry is built after the plugins, whose document types it includes.
  ZAR_CHECK(engine_.ReloadTypes());
  installPluginBackends();
  return {};
}

// No plugin host runs: nothing waits, so the deadline's context is not made.
Status PluginHost::Close(CloseDeadline&, const CloseWait&) { return shutdownPluginHost(base::Context::Background()); }

Status PluginHost::loadPluginHost() { return {}; }
void PluginHost::installPluginReaders() {}
void PluginHost::loadIncludedPlugins() {}
void PluginHost::installPluginBackends() {}
Status PluginHost::shutdownPluginHost(const base::Context&) { return {}; }

Status BackgroundWork::Open() {
  ZAR_CHECK(recoverFileOperationStagesOnOpen());
  ZAR_CHECK(recoverBinaryTransactionsOnOpen());
  ZAR_CHECK(recoverInterruptedSavesOnOpen());
  startBinaryCleanup();
  return {};
}

Status BackgroundWork::Close(CloseDeadline& deadline, const CloseWait& wait) {
  // The steps that do nothing in this engine wait for nothing: they are given the
  // background context rather than making the deadline's.
  const base::Context& ctx = base::Context::Background();
  closeVectorTouches();
  stopVectorBuild();
  stopStatsRebuilds();
  ZAR_CHECK(stopBinaryCleanup(deadline));
  ZAR_CHECK(stopFileOperations(wait));
  ZAR_CHECK(stopCatalogWork(ctx));
  ZAR_CHECK(stopZizozaz(ctx));
  ZAR_CHECK(waitStatsRebuild(ctx, wait));
  ZAR_CHECK(waitVectorTouches(ctx));
  ZAR_CHECK(waitVectorBuild(ctx));
  return {};
}

Status BackgroundWork::recoverFileOperationStagesOnOpen() { return file_ops_.recoverFileOperationStagesOnOpen(); }
Status BackgroundWork::recoverBinaryTransactionsOnOpen() { return binary_.recoverBinaryTransactionsOnOpen(); }
Status BackgroundWork::recoverInterruptedSavesOnOpen() { return saves_.recoverInterruptedSavesOnOpen(); }
void BackgroundWork::startBinaryCleanup() { binary_.startBinaryCleanupOnOpen(); }
void BackgroundWork::closeVectorTouches() {}
void BackgroundWork::stopVectorBuild() {}
void BackgroundWork::stopStatsRebuilds() { stats_.stopStatsRebuilds(); }
Status BackgroundWork::stopBinaryCleanup(CloseDeadline& deadline) {
  return binary_.stopBinaryCleanup([&deadline] { return deadline.ctx(); });
}
Status BackgroundWork::stopFileOperations(const CloseWait& wait) { return file_ops_.stopFileOperations(wait); }
Status BackgroundWork::stopCatalogWork(const base::Context&) { return {}; }
Status BackgroundWork::stopZizozaz(const base::Context&) { return {}; }
Status BackgroundWork::waitStatsRebuild(const base::Context&, const CloseWait& wait) {
  if (stats_.statsRebuildIdle()) return {};
  return wait("stats rebuild", [this] { stats_.waitStatsRebuildIdle(); });
}
Status BackgroundWork::waitVectorTouches(const base::Context&) { return {}; }
Status BackgroundWork::waitVectorBuild(const base::Context&) { return {}; }

}  // namespace zar::app
