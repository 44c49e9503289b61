// The open and close steps of engine_parts.h, in the order the engine runs them.
#include "app/engine_parts.h"

#include <memory>
#include <optional>

#include "app/binary/binary_transactions.h"
#include "app/catalogs/project_catalogs.h"
#include "app/catalogs/worker.h"
#include "app/core/core.h"
#include "app/engine.h"
#include "app/extensions/extension_network.h"
#include "app/extensions/project_extensions.h"
#include "app/fileops/file_operations.h"
#include "app/save/project_saves.h"
#include "app/stats/project_stats.h"
#include "app/zizozaz/project_zizozaz.h"
#include "base/sync.h"
#include "crdt/engine.h"
#include "extensions/bundled.h"
#include "media/engines.h"
#include "vision/engine.h"
#include "zizozaz/run.h"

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

// The set was made once for the process before its first project opened; it is never
// reloaded while the engine is open.
void LocalEngines::takeBundledExtensions() { extensions_.takeBundledExtensions(extensions::IncludedCatalog()); }

void LocalEngines::makeZizozazFetcher() {
  zizozaz_.useFetcher(std::make_shared<zizozaz::GuardedFetcher>(netfetch::NewFetcher(std::chrono::seconds(30))));
}

void LocalEngines::makeDownloadFetcher() { network_.useDownloadFetcher(newDownloadFetcher()); }

Status LocalEngines::Open() {
  makeZizozazFetcher();
  makeDownloadFetcher();
  takeBundledExtensions();
  return {};
}

Status LocalEngines::Close(CloseDeadline&, const CloseWait&) {
  extensions_.dropBundledExtensions();
  FirstFailure f;
  f.keep(core_.restoreLocalRunner());
  f.keep(media::Release(core_.Root));
  f.keep(vision::Release(core_.Root));
  f.keep(crdt::Release(core_.Root));
  return f.result();
}

Status IndexStores::Close(CloseDeadline&, const CloseWait&) {
  auto lk = core_.lock();
  Status catalogs = closeCatalogStoresLocked();
  Status stores = core_.closeStoresLocked();
  return catalogs ? stores : catalogs;
}

Status IndexStores::closeCatalogStoresLocked() { return catalogs_.closeCatalogStoresLocked(); }

Status TypeRegistry::Open() { return engine_.ReloadTypes(); }

Status BackgroundWork::Open() {
  for (auto it = tasks_.rbegin(); it != tasks_.rend(); ++it) ZAR_CHECK((*it)->Recover());
  for (auto it = tasks_.rbegin(); it != tasks_.rend(); ++it) (*it)->Start();
  return {};
}

Status BackgroundWork::Close(CloseDeadline& deadline, const CloseWait& wait) {
  for (BackgroundTask* t : tasks_) t->RequestStop();
  for (BackgroundTask* t : tasks_) ZAR_CHECK(t->Stop(deadline, wait));
  return {};
}

Status InterruptedSaves::Recover() { return saves_.recoverInterruptedSavesOnOpen(); }

Status BinaryCleanup::Recover() { return binary_.recoverBinaryTransactionsOnOpen(); }
void BinaryCleanup::Start() { binary_.startBinaryCleanupOnOpen(); }
// The deadline's context is asked for only when a pass runs: a one-shot command's close
// then starts no timer thread.
Status BinaryCleanup::Stop(CloseDeadline& deadline, const CloseWait&) {
  return binary_.stopBinaryCleanup([&deadline] { return deadline.ctx(); });
}

Status FileOperationWork::Recover() { return jobs_.recoverFileOperationStagesOnOpen(); }
Status FileOperationWork::Stop(CloseDeadline&, const CloseWait& wait) { return jobs_.stopFileOperations(wait); }

void StatsRebuild::RequestStop() { stats_.stopStatsRebuilds(); }
Status StatsRebuild::Stop(CloseDeadline&, const CloseWait& wait) {
  if (stats_.statsRebuildIdle()) return {};
  return wait("stats rebuild", [this] { stats_.waitStatsRebuildIdle(); });
}

Status CatalogWork::Stop(CloseDeadline&, const CloseWait& wait) { return catalogs_.worker().stopCatalogWork(wait); }

Status CloseWaiters::Wait(const base::Context& ctx, std::string_view name, std::function<void()> step) {
  // The queue outlives this call when the wait gives up: the task still reports into it.
  auto done = std::make_shared<base::BoundedQueue<int>>(1);
  std::jthread task([done, step = std::move(step)] {
    step();
    done->TrySend(0);
  });
  if (done->Receive(ctx)) return {};
  Error cause = ctx.Err() ? Error(base::ErrDeadlineExceeded) : ctx.Err().error();
  {
    std::lock_guard lk(mu_);
    left_.push_back(std::move(task));
  }
  return Fail(Errorf("%s did not stop before stores close: %w", name, cause));
}

}  // namespace zar::app
