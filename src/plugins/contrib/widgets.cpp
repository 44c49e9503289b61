// Widgets of the contributing plugins, each offered only while the operator's
// project.widgets.use grant for the active release names it.
#include "plugins/contrib/widgets.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>

#include "plugins/contrib/manifest_fields.h"
#include "plugins/contrib/release.h"
#include "plugins/host/registry_reader.h"

namespace zar::plugins::contrib {

using plugincontract::schema::Document;

std::optional<WidgetContribution> widgetContributionFromManifestItem(std::string_view plugin_id,
                                                                     std::string_view content_digest,
                                                                     const Document& manifest, const Document& item) {
  std::string id = manifestText(&item, "id");
  if (id.empty()) return std::nullopt;
  WidgetContribution w;
  w.PluginID = std::string(plugin_id);
  w.CatalogID = "plugin:" + std::string(plugin_id) + ":widget:" + id;
  w.Title = manifestText(&item, "title");
  if (w.Title.empty()) w.Title = id;
  w.Description = manifestText(&item, "description");
  w.FieldKind = manifestText(&item, "field_kind");
  if (w.FieldKind.empty()) w.FieldKind = "string";
  w.BrowserEntry = manifestText(&item, "browser_entry");
  if (w.BrowserEntry.empty()) w.BrowserEntry = manifestText(manifest.Get("browser"), "entry");
  w.ContentDigest = std::string(content_digest);
  w.BridgeOps = viewerBridgeOps(item);
  w.ContributionID = std::move(id);
  return w;
}

std::vector<WidgetContribution> widgetsFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                    const Document& manifest) {
  std::vector<WidgetContribution> out;
  if (const auto* list = contributionItems(manifest, "widgets")) {
    for (const Document& item : *list) {
      if (auto w = widgetContributionFromManifestItem(plugin_id, content_digest, manifest, item)) {
        out.push_back(std::move(*w));
      }
    }
  }
  return out;
}

const RegistryGrant* grantCoversWidgetID(std::string_view content_digest, std::string_view widget_id,
                                         const RegistryPlugin& entry) {
  if (!entry.Grants || entry.Grants->ContentDigest != content_digest) return nullptr;
  for (const RegistryGrant& g : entry.Grants->Grants) {
    if (g.Capability != "project.widgets.use") continue;
    auto ids = g.Scope.find("widget_ids");
    if (ids == g.Scope.end() || !ids->second.IsArray()) return nullptr;
    for (const json::Value& v : ids->second.Elements()) {
      if (v.IsString() && !v.AsString().empty() && v.AsString() == widget_id) return &g;
    }
    return nullptr;  // only the first entry of the capability counts
  }
  return nullptr;
}

void appendGrantedWidgets(std::vector<WidgetContribution>& out, const RegistryPlugin& entry,
                          std::string_view content_digest, const Document& manifest) {
  for (WidgetContribution& w : widgetsFromManifest(entry.ID, content_digest, manifest)) {
    if (!grantCoversWidgetID(content_digest, w.ContributionID, entry)) continue;
    bool taken = std::any_of(out.begin(), out.end(),
                             [&](const WidgetContribution& o) { return o.CatalogID == w.CatalogID; });
    if (!taken) out.push_back(std::move(w));
  }
}

void sortWidgets(std::vector<WidgetContribution>& widgets) {
  std::stable_sort(widgets.begin(), widgets.end(), [](const WidgetContribution& a, const WidgetContribution& b) {
    return std::tie(a.CatalogID, a.PluginID) < std::tie(b.CatalogID, b.PluginID);
  });
}

Result<std::vector<WidgetContribution>> WidgetContributionsEnabled(RegistryReader* host) {
  if (!host) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  ZAR_CHECK(host->ReloadRegistryLocked());
  std::vector<WidgetContribution> out;
  for (const RegistryPlugin& entry : host->RegistryLocked().Plugins) {
    if (auto release = eligibleReleaseLocked(*host, entry)) {
      appendGrantedWidgets(out, entry, release->ContentDigest, release->Manifest);
    }
  }
  sortWidgets(out);
  return out;
}

}  // namespace zar::plugins::contrib
