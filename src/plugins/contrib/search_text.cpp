#include "plugins/contrib/search_text.h"

#include <mutex>
#include <optional>
#include <utility>

#include "base/fsutil.h"
#include "base/unicode.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "plugins/contrib/capabilities.h"
#include "plugins/contrib/capability_selector.h"
#include "plugins/contrib/indexed_files.h"
#include "plugins/contrib/inspectors.h"
#include "plugins/host/contributions_host.h"
#include "plugins/host/hooks.h"
#include "plugins/host/paths.h"
#include "plugins/host/registry.h"

namespace zar::plugins::contrib {

namespace {

// The lifecycle's search-text calls, answered here; the host is held weakly, so the
// hooks it owns never keep it alive.
class SearchTextHooks : public ForwardingLifecycleHooks {
 public:
  SearchTextHooks(std::weak_ptr<ContributionsHost> host, std::shared_ptr<LifecycleHooks> inner)
      : ForwardingLifecycleHooks(std::move(inner)), host_(std::move(host)) {}
  Result<std::vector<std::string>> pluginSearchPaths(std::string_view plugin_id,
                                                     std::string_view content_digest) override {
    std::shared_ptr<ContributionsHost> h = host_.lock();
    if (!h) return std::vector<std::string>();
    return contrib::pluginSearchPaths(*h, plugin_id, content_digest);
  }
  Status refreshSearchPaths(const base::Context& ctx, const std::vector<std::string>& paths) override {
    std::shared_ptr<ContributionsHost> h = host_.lock();
    return h ? contrib::refreshSearchPaths(*h, ctx, paths) : Status{};
  }

 private:
  std::weak_ptr<ContributionsHost> host_;
};

// Whether the registry copy has the plugin enabled with digest as its active release.
bool activeReleaseIs(ContributionsHost& host, std::string_view plugin_id, std::string_view digest) {
  base::MutexLock lock(host.Mutex());
  const RegistryPlugin* entry = registryEntry(host.RegistryLocked(), plugin_id);
  return entry && entry->Enabled && entry->ActiveContentDigest == digest;
}

}  // namespace

bool pluginFillsSearchTextSlot(ContributionsHost& host, std::string_view plugin_id, const files::Record& file) {
  plugin_id = base::TrimUnicodeSpace(plugin_id);
  if (plugin_id.empty()) return false;
  std::string filler;
  {
    base::MutexLock lock(host.Mutex());
    // A process that has not read the operator's choices yet (a scan from the command
    // line) reads them once; without this every choice would count for nothing there.
    if (!host.Contributions().capabilitySelector && !loadCapabilitySelectorLocked(host)) host.Contributions().capabilitySelector.reset();
    std::vector<CapabilityOccupant> occupants = occupantsForPathLocked(host, kSearchTextSlot, file);
    // A selection counts only when it names one of the occupants, as for the lookup's
    // "filled": a choice of a plugin that does not offer the slot for this file never
    // hands that plugin the file's text.
    for (const CapabilityOccupant& o : occupants) {
      if (o.Selected) filler = o.PluginID;
    }
    if (filler.empty() && occupants.size() == 1) filler = occupants.front().PluginID;
  }
  return !filler.empty() && filler == plugin_id;
}

void refreshSearchFTS(ContributionsHost& host, const base::Context& ctx, std::string_view text,
                      const InspectorContribution& inspector, const files::Record& file) {
  std::shared_ptr<SearchIndexBackend> index = host.Services().searchIndex;
  if (!index || !pluginFillsSearchTextSlot(host, inspector.PluginID, file)) return;
  // The row keeps the text as answered; the search index only ever sees it trimmed.
  (void)index->ApplySearchSupplement(ctx, file.Path, base::TrimUnicodeSpace(text));
}

Result<std::vector<std::string>> pluginSearchPaths(ContributionsHost& host, std::string_view plugin_id,
                                                   std::string_view content_digest) {
  std::string path = FileIndexPath(host.ProjectRoot());
  // No index yet is no rows, and the index is not created for a question.
  if (!base::Exists(path)) return std::vector<std::string>();
  std::shared_ptr<files::Store> store = ZAR_TRY(files::Store::Open(path));
  auto paths = store->PluginInspectorSearchPaths(plugin_id, content_digest);
  Status closed = store->Close();
  if (paths && !closed) return Fail(closed.error());
  return paths;
}

Status refreshSearchPaths(ContributionsHost& host, const base::Context& ctx, const std::vector<std::string>& paths) {
  std::shared_ptr<SearchIndexBackend> index = host.Services().searchIndex;
  if (paths.empty() || !index) return {};
  std::shared_ptr<files::Store> store = ZAR_TRY(files::Store::Open(FileIndexPath(host.ProjectRoot())));
  auto run = [&]() -> Status {
    std::optional<VolumeShardFiles> shards;
    for (const std::string& path : paths) {
      ZAR_CHECK(ctx.Err());
      if (auto parsed = files::ParseZarPath(path); !parsed) return Fail(parsed.error());
      std::optional<files::Record> file = ZAR_TRY(findIndexedRecord(host.ProjectRoot(), *store, shards, path));
      if (!file) continue;
      std::vector<files::PluginInspectorRecord> rows = ZAR_TRY(store->PluginInspectorRowsForPath(file->Path));
      std::string text;
      for (const files::PluginInspectorRecord& row : rows) {
        if (!row.Complete || row.SearchText.empty()) continue;
        if (!pluginFillsSearchTextSlot(host, row.PluginID, *file)) continue;
        if (!activeReleaseIs(host, row.PluginID, row.ContentDigest)) continue;
        text = row.SearchText;
        break;
      }
      ZAR_CHECK(index->ApplySearchSupplement(ctx, path, text));
    }
    return {};
  };
  Status st = run();
  Status closed = store->Close();
  if (st && !closed) return closed;
  return st;
}

void InstallSearchText(const std::shared_ptr<ContributionsHost>& host) {
  if (host) host->SetLifecycleHooks(std::make_shared<SearchTextHooks>(host, host->CurrentLifecycleHooks()));
}

}  // namespace zar::plugins::contrib
