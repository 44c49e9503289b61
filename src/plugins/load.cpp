// The building of a plugin host: the host room keeps the state, and the rooms above it
// finish what a killed process left (archive commits, state journals) and register
// their host APIs here, so the host itself includes none of them.
#include <memory>
#include <utility>

#include "base/pathutil.h"
#include "base/timefmt.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/legacy/commandv0.h"
#include "plugins/contrib/bridge.h"
#include "plugins/contrib/host_calls.h"
#include "plugins/host/host.h"
#include "plugins/host/paths.h"
#include "plugins/host/records.h"
#include "plugins/host/registry.h"
#include "plugins/hostapi/host_calls.h"
#include "plugins/hostapi/page_blobs.h"
#include "plugins/http/host_calls.h"
#include "plugins/lifecycle/archive_commit.h"
#include "plugins/state/commit_journal.h"
#include "plugins/state/host_calls.h"
#include "plugins/state/transactions.h"

namespace zar::plugins {

Result<std::shared_ptr<Host>> Host::Load(const std::string& root) {
  std::shared_ptr<Host> h(new Host(root));
  RegistryFile reg = ZAR_TRY(loadRegistry(root));
  // Before the archives are listed: one a killed install left would show as discovered.
  ZAR_CHECK(settleArchiveCommits(root, reg));
  if (pruneGhostIdentities(reg)) {
    reg.ETag = nextETag(reg.ETag);
    reg.UpdatedAt = base::FormatRfc3339(base::Time::Now());
    ZAR_CHECK(saveRegistry(root, reg));
    capUpdateHistory(reg);
  }
  h->registry = std::move(reg);
  h->trustStore = ZAR_TRY(loadTrustStore(root));
  std::vector<plugincontract::PluginArchive> archives = ZAR_TRY(plugincontract::ScanPluginArchives(root));
  plugincontract::legacy::CommandV0Scan scan = ZAR_TRY(plugincontract::legacy::ScanCommandV0(root));
  for (plugincontract::legacy::CommandV0Manifest& m : scan.Manifests) {
    Plugin p;
    p.Dir = base::Join(Dir(root), m.ID);
    p.Module = std::move(m.WASM);
    m.WASM.clear();
    m.Manifest.clear();
    if (m.FS) h->unsafeFS.push_back(m.ID);
    p.Manifest = std::move(m);
    h->plugins.push_back(std::move(p));
  }
  h->records = buildRecords(root, h->registry, archives, h->plugins, h->unsafeFS);
  Host& built = *h;
  h->stateTransactions = std::make_shared<state::StateTransactions>(
      root, [&built](std::string_view id, std::string_view writer, std::string_view reader_min,
                     std::string_view reader_max) {
        return built.updateRegistryStateSchema(id, writer, reader_min, reader_max);
      });
  ZAR_CHECK(state::finishStateCommitJournals(built, *h->stateTransactions));
  h->stateJournalCheck = [root](std::string_view id) { return state::checkStateCommitJournal(root, id); };
  h->runtimeStopListeners.push_back([&built](std::string_view id) { contrib::EndBridgeSessionsOf(built, id); });
  // Rasters and frames are held for the guest that asked; with its runtime gone no
  // guest of the plugin can still dispose of them.
  h->runtimeStopListeners.push_back([&built](std::string_view id) { hostapi::pageBlobsOf(built).dropPlugin(id); });
  ZAR_CHECK(hostapi::RegisterHostCalls(*h, h->hostCallTable));
  ZAR_CHECK(http::RegisterHostCalls(*h, h->hostCallTable));
  ZAR_CHECK(state::RegisterHostCalls(state::StateParts{built, built, *h->stateTransactions}, h->hostCallTable));
  ZAR_CHECK(contrib::RegisterHostCalls(*h, h->hostCallTable));
  return h;
}

}  // namespace zar::plugins
