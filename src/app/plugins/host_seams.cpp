// The core's plugin seams over the host (host_seams.h).
#include "app/plugins/host_seams.h"

#include <algorithm>

#include "app/menus/project_menus.h"
#include "base/json.h"
#include "plugins/contrib/contributions.h"
#include "doctypes/registry.h"
#include "plugins/contrib/catalog_extractors.h"
#include "plugins/contrib/converters.h"
#include "plugins/contrib/package_runtimes.h"
#include "plugins/contrib/virtual_volumes.h"
#include "plugins/contrib/widgets.h"
#include "plugins/events/dispatch.h"
#include "plugins/host/host.h"
#include "plugincontract/problem/problem.h"

namespace zar::app {

plugins::Host* HostSeams::followedHost() const {
  (void)host_->followFiles();
  return host_.get();
}

namespace contrib = plugins::contrib;

void HostSeams::enqueueProjectEvent(const base::Context& ctx, std::string_view cls, const std::string& payload,
                                    bool flush) {
  plugins::AnyMap members;
  if (auto v = json::Parse(payload); v && v->IsObject()) {
    for (const auto& [name, value] : v->Members()) members.emplace(name, value);
  }
  // The receivers of an event are worked out from the registry file itself: following
  // first would only take the host lock once more on the path of every index change.
  host_->EnqueueProjectEvent(ctx, plugins::NewRootProjectEvent(cls, std::move(members)));
  if (flush) plugins::events::PluginFlushProjectEvents(host_.get(), ctx);
}

// A starter the host cannot read leaves the built-in starter in place: a new file is
// never refused because a plugin archive went bad.
std::optional<std::string> HostSeams::starterFor(std::string_view ext) const {
  auto bytes = contrib::StarterForExtension(followedHost(), ext);
  if (!bytes) return std::nullopt;
  return *bytes;
}

namespace {

PluginConverterHop engineHop(contrib::ConverterContribution c) {
  auto held = std::make_shared<const contrib::ConverterContribution>(std::move(c));
  return PluginConverterHop{.PluginID = held->PluginID,
                            .ContributionID = held->ContributionID,
                            .Title = held->Title,
                            .DestinationFormat = held->DestinationFormat,
                            .DestinationExtension = held->DestinationExtension,
                            .Lossless = held->Lossless,
                            .hostRecord = held};
}

}  // namespace

// No hop (or one the host refuses) leaves the conversion table's answer standing.
Result<std::optional<PluginConverterHop>> HostSeams::converterHop(std::string_view src,
                                                                  std::string_view dest) const {
  auto hop = contrib::ResolvePluginConverterHop(followedHost(), src, dest);
  if (hop) return std::optional<PluginConverterHop>(engineHop(std::move(*hop)));
  // Only a hop that no plugin declares leaves the answer to the conversion table: a
  // conflict hidden as an unknown format would never tell the user which plugins clash.
  const auto* issue = hop.error().As<plugincontract::PackageIssue>();
  if (issue && issue->Code == "plugin.not_found") return std::optional<PluginConverterHop>{};
  return Fail(hop.error());
}

Result<std::vector<PluginConverterHop>> HostSeams::converterTargets(std::string_view src) const {
  auto hops = contrib::ConverterContributionsForSource(followedHost(), src);
  if (!hops) return Fail(hops.error());
  std::vector<PluginConverterHop> out;
  for (contrib::ConverterContribution& c : *hops) out.push_back(engineHop(std::move(c)));
  return out;
}

Result<PluginConverted> HostSeams::runConverter(const base::Context& ctx, const PluginConverterHop& hop,
                                                const files::Record& source) const {
  if (!hop.hostRecord) return Fail(ErrPluginsNotLoaded);
  auto out = contrib::InvokeConverterOutput(
      followedHost(), ctx, *static_cast<const contrib::ConverterContribution*>(hop.hostRecord.get()), source);
  if (!out) return Fail(out.error());
  return PluginConverted{
      .Bytes = std::move(out->Bytes), .Lossy = out->Lossy, .Note = std::move(out->Note), .MediaType = std::move(out->MediaType)};
}

// The media library panel stands in the bar under its own id, the vector workshop in
// the menu; every other available panel and each admin view goes to the menu. A host
// that cannot list its contributions adds none.
std::vector<menus::Item> HostSeams::menuItems() const {
  std::vector<menus::Item> out;
  auto view = contrib::PluginContributions(followedHost());
  if (!view) return out;
  for (const contrib::PanelContribution& p : view->Panels) {
    if (!p.Available) continue;
    menus::Item it{.ID = p.CatalogID, .Label = p.Title, .Href = p.Href, .Slot = "menu", .MenuPath = p.MenuPath};
    if (p.PluginID == "zar.media" && p.ContributionID == "library") {
      it.ID = "media";
      it.Slot = "bar";
    } else if (p.PluginID == "zar.vectors" && p.ContributionID == "workshop") {
      it.ID = "vectors";
    }
    out.push_back(std::move(it));
  }
  for (const contrib::AdminContribution& a : view->Admins) {
    for (const contrib::AdminView& v : a.Views) {
      out.push_back(menus::Item{.ID = "plugin:" + a.PluginID + ":admin:" + v.ID,
                                .Label = v.Title,
                                .Href = "/plugin-admin/" + escapeMenuSegment(a.PluginID) + "/" + escapeMenuSegment(v.ID),
                                .Slot = "menu"});
    }
  }
  return out;
}

bool vectorWorkshopAvailable(const std::vector<contrib::PanelContribution>& panels) {
  return std::any_of(panels.begin(), panels.end(), [](const contrib::PanelContribution& p) {
    return p.PluginID == "zar.vectors" && p.ContributionID == "workshop" && p.Available;
  });
}

bool HostSeams::vectorSearchAvailable() const {
  auto view = contrib::PluginContributions(followedHost());
  return view && vectorWorkshopAvailable(view->Panels);
}

std::vector<host::PluginOpener> HostSeams::hostOpeners() const {
  auto openers = contrib::HostOpenerDecls(followedHost());
  if (!openers) return {};
  return std::move(*openers);
}

Result<VirtualVolumeContribution> HostSeams::virtualVolumeContribution(std::string_view plugin_id) const {
  auto c = contrib::ResolveVirtualVolumeContribution(followedHost(), plugin_id);
  if (!c) return Fail(c.error());
  auto held = std::make_shared<const contrib::VirtualVolumeContribution>(std::move(*c));
  VirtualVolumeContribution out;
  out.accepts = [held](std::string_view name) { return contrib::VirtualVolumeAccepts(*held, name); };
  out.hostRecord = held;
  return out;
}

Result<virtualvolume::ListResult> HostSeams::listVirtualVolume(const base::Context& ctx,
                                                               const VirtualVolumeContribution& c,
                                                               const virtualvolume::ListRequest& req) const {
  if (!c.hostRecord) return Fail(virtualvolume::ErrUnknownProvider);
  return contrib::PluginListVirtualVolume(followedHost(), ctx,
                                          *static_cast<const contrib::VirtualVolumeContribution*>(c.hostRecord.get()),
                                          req);
}

Result<virtualvolume::ReadResult> HostSeams::readVirtualVolume(const base::Context& ctx,
                                                               const VirtualVolumeContribution& c,
                                                               const virtualvolume::ReadRequest& req) const {
  if (!c.hostRecord) return Fail(virtualvolume::ErrUnknownProvider);
  return contrib::PluginReadVirtualVolume(followedHost(), ctx,
                                          *static_cast<const contrib::VirtualVolumeContribution*>(c.hostRecord.get()),
                                          req);
}

// A host that cannot list its widgets contributes none, as one without plugins.
void HostSeams::syncWidgetCatalog() const {
  std::vector<std::string> ids;
  if (auto widgets = contrib::WidgetContributionsEnabled(followedHost())) {
    for (const contrib::WidgetContribution& w : *widgets) ids.push_back(w.CatalogID);
  }
  doctypes::SetPluginWidgetIDs(ids);
}

void HostSeams::warmPackageRuntimes() const { contrib::WarmEnabledPackageRuntimes(followedHost()); }

Result<std::vector<CatalogExtractorContribution>> HostSeams::catalogExtractors() const {
  return contrib::CatalogExtractorContributionsEnabled(followedHost());
}

Result<CatalogExtraction> HostSeams::invokeCatalogExtractor(const base::Context& ctx, std::string_view content,
                                                            const CatalogExtractRequest& req) const {
  return contrib::PluginInvokeCatalogExtractor(followedHost(), ctx, content, req);
}

Result<PluginReleaseState> HostSeams::pluginRelease(std::string_view id) const {
  const plugins::Record r = ZAR_TRY(followedHost()->PluginGet(id));
  return PluginReleaseState{.Enabled = r.Enabled, .ContentDigest = r.ContentDigest, .Quarantined = r.Quarantined};
}

Result<std::string> HostSeams::invokePlugin(const base::Context& ctx, std::string_view id,
                                            std::string_view content_digest, std::string_view operation,
                                            std::string_view input) const {
  return followedHost()->invokePrepare(ctx, id, content_digest, operation, input);
}

}  // namespace zar::app
