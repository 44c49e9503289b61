// The open and close steps of engine_parts.h, in the order the engine runs them.
#include "app/engine_parts.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "app/binary/binary_transactions.h"
#include "app/catalogs/project_catalogs.h"
#include "app/catalogs/worker.h"
#include "app/core/core.h"
#include "app/engine.h"
#include "app/executable/job_backends.h"
#include "app/extensions/extension_network.h"
#include "app/extensions/project_extensions.h"
#include "app/fileops/file_operations.h"
#include "app/openstamp/open_stamp.h"
#include "app/plugins/host_adapters.h"
#include "app/plugins/host_seams.h"
#include "app/plugins/included.h"
#include "platform/signals.h"
#include "app/plugins/job_commit.h"
#include "app/plugins/project_plugins.h"
#include "app/save/project_saves.h"
#include "app/stats/project_stats.h"
#include "app/trash/project_trash.h"
#include "app/zizozaz/project_zizozaz.h"
#include "base/sync.h"
#include "crdt/engine.h"
#include "doctypes/registry.h"
#include "extensions/bundled.h"
#include "media/engines.h"
#include "plugins/contrib/package_runtimes.h"
#include "plugins/contrib/search_text.h"
#include "plugins/events/dispatch.h"
#include "plugins/host/host.h"
#include "plugins/host/paths.h"
#include "plugins/jobs/install.h"
#include "plugins/state/commit_journal.h"
#include "plugins/trust/trust_store.h"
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
void LocalEngines::takeBundledExtensions() {
  auto catalog = extensions::IncludedCatalog();
  reported_ = catalog->Reported();
  extensions_.takeBundledExtensions(std::move(catalog));
}

void LocalEngines::ListOpenInputs(OpenInputs& inputs) const {
  for (std::string& place : extensions::includedExtensionsPlacesFor(inputs.Executable())) inputs.Read(std::move(place));
}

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

Status PluginHost::Open() {
  // The enabled plugins (the included set's among them) get their workers and package
  // runtimes here, before a server's signal watcher exists: their threads must not take
  // SIGINT or SIGTERM, which would end the process with the default action instead of
  // reaching the watcher.
  return platform::SpawnWithoutStopSignals([this]() -> Status {
    ZAR_CHECK(loadPluginHost());
    installPluginReaders();
    loadIncludedPlugins();
    // The types see the widgets of the plugins the included set may have enabled.
    ZAR_CHECK(engine_.ReloadTypes());
    installPluginBackends();
    return {};
  });
}

void PluginHost::ListOpenInputs(OpenInputs& inputs) const {
  const std::string& root = rooms_.core.Root;
  inputs.Read(doctypes::TypesPath(root));
  inputs.Read(plugins::Dir(root));
  inputs.Read(plugins::RegistryPath(root));
  inputs.Read(plugins::TrustStorePath(root));
  inputs.Read(plugins::state::stateCommitJournalDir(root));
  inputs.Emptied(rooms_.core.typedViewCacheDir());
  for (std::string& place : includedSetPlacesFor(inputs.Executable())) inputs.Read(std::move(place));
}

Status PluginHost::loadPluginHost() {
  auto host = plugins::Host::Load(rooms_.core.Root);
  if (!host) return Fail(host.error());
  host_ = std::move(*host);
  // The subsystems beside the host, each over the hooks installed before it: project
  // events replace the base whole, so they go first. The service scheduler runs only in
  // the serve run, which installs it (PluginServiceTask).
  plugins::events::InstallProjectEvents(host_);
  plugins::contrib::InstallPackageRuntimes(host_);
  plugins::contrib::InstallSearchText(host_);
  plugins::jobs::InstallPluginJobs(host_);
  rooms_.plugins.useHost(host_);
  rooms_.core.usePluginSeams(std::make_shared<HostSeams>(host_));
  return {};
}

void PluginHost::installPluginReaders() {
  plugins::Host& h = *host_;
  h.SetContentReader(std::make_shared<EngineContentReader>(rooms_.reads));
  h.SetFileRecordReader(std::make_shared<EngineFileRecordReader>(rooms_.reads));
  h.SetFileSearchReader(std::make_shared<EngineFileSearchReader>(rooms_.search));
  h.SetHashGroupsReader(std::make_shared<EngineHashGroupsReader>(rooms_.reads));
  h.SetMediaIndexReader(std::make_shared<EngineMediaIndexReader>(rooms_.reads));
  h.SetVectorIndexReader(std::make_shared<EngineVectorIndexReader>(rooms_.vectors));
  h.SetVectorSearchReader(std::make_shared<EngineVectorSearchReader>(rooms_.vectors));
  h.SetVectorOperation(std::make_shared<EngineVectorOperation>(rooms_.vectors, rooms_.related));
  h.SetMediaVolumeReader(std::make_shared<EngineMediaVolumeReader>(rooms_.volumes));
  h.SetThumbnailReader(std::make_shared<EngineThumbnailReader>(rooms_.thumbs));
}

// Nothing the included set does may fail the open: its failures are lines on standard
// error.
void PluginHost::loadIncludedPlugins() {
  IncludedPlugins(rooms_.plugins, rooms_.core.Root, [this](std::string_view line) {
    said_ = true;
    writeDiagnosticLine(line);
  }).loadIncludedPlugins();
}

void PluginHost::installPluginBackends() {
  plugins::Host& h = *host_;
  h.SetMediaPageBackend(std::make_shared<EngineMediaPage>(rooms_.core));
  h.SetJobCommitBackend(std::make_shared<EngineJobCommit>(rooms_.core, rooms_.saves));
  h.SetFileWriteBackend(std::make_shared<EnginePluginFileWriter>(rooms_.core, rooms_.binary));
  h.SetJobExtractBackend(std::make_shared<EngineJobExtract>(&rooms_.executableOps));
  h.SetJobInspectBackend(std::make_shared<EngineJobInspect>(&rooms_.executableOps));
  h.SetSearchIndexBackend(std::make_shared<EngineSearchIndex>(rooms_.index));
  h.SetEventLog(std::make_shared<EngineEventLog>(rooms_.core));
}

Status PluginHost::Close(CloseDeadline& deadline, const CloseWait&) { return shutdownPluginHost(deadline); }

// A host without plugins, job runner or services has nothing to wait for; its shutdown
// then asks for no deadline, so a one-shot command in such a project starts no timer.
Status PluginHost::shutdownPluginHost(CloseDeadline& deadline) {
  if (!host_) return {};
  bool running;
  {
    base::MutexLock lk(host_->Mutex());
    running = !host_->RegistryLocked().Plugins.empty() || host_->Jobs().runner || host_->Scheduler();
  }
  return host_->ShutdownContext(running ? deadline.ctx() : base::Context::Background());
}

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

bool BackgroundWork::LeftForRecovery() const {
  return std::any_of(tasks_.begin(), tasks_.end(), [](BackgroundTask* t) { return t->LeftForRecovery(); });
}

Status InterruptedPurges::Recover() { return trash_.removePurgeStagesOnOpen(); }
bool InterruptedPurges::LeftForRecovery() { return trash_.purgeStagesLeft(); }

Status InterruptedSaves::Recover() { return saves_.recoverInterruptedSavesOnOpen(); }
bool InterruptedSaves::LeftForRecovery() { return saves_.interruptedSavesLeft(); }

Status BinaryCleanup::Recover() { return binary_.recoverBinaryTransactionsOnOpen(); }
bool BinaryCleanup::LeftForRecovery() { return binary_.binaryRecoveryLeft(); }
void BinaryCleanup::Start() { binary_.startBinaryCleanupOnOpen(); }
// The deadline's context is asked for only when a pass runs: a one-shot command's close
// then starts no timer thread.
Status BinaryCleanup::Stop(CloseDeadline& deadline, const CloseWait&) {
  return binary_.stopBinaryCleanup([&deadline] { return deadline.ctx(); });
}

Status FileOperationWork::Recover() { return jobs_.recoverFileOperationStagesOnOpen(); }
bool FileOperationWork::LeftForRecovery() { return jobs_.fileOperationStagesLeft(); }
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
