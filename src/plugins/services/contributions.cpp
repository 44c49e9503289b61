#include "plugins/services/contributions.h"

#include <algorithm>
#include <mutex>
#include <tuple>

#include "base/unicode.h"
#include "plugincontract/manifest/grants.h"
#include "plugincontract/problem/problem.h"
#include "plugins/contrib/manifest_fields.h"
#include "plugins/host/archives.h"
#include "plugins/host/registry_reader.h"

namespace zar::plugins::services {
namespace {

using plugincontract::FailIssue;
using plugincontract::schema::Document;

using contrib::contributionItems;
using contrib::manifestText;
using contrib::manifestTexts;

// The first scheduled entry of the service's id gives its interval, in whole seconds.
int64_t tickIntervalFor(std::string_view service_id, const plugincontract::jsonschema::List* scheduled) {
  if (!scheduled) return 0;
  for (const Document& entry : *scheduled) {
    if (entry.AsObject() && manifestText(&entry, "id") == service_id) {
      return contrib::manifestWholeNumber(&entry, "interval_seconds");
    }
  }
  return 0;
}

bool takesPart(const RegistryPlugin& p) {
  return p.Enabled && p.DurableState == "enabled" && !p.Quarantine && !p.ActiveContentDigest.empty() && p.Approval &&
         p.Approval->ContentDigest == p.ActiveContentDigest;
}

// The capabilities granted for the active release: none when the grants belong to
// another digest.
std::vector<plugincontract::manifest::GrantEntry> activeGrants(const RegistryPlugin& p) {
  std::vector<plugincontract::manifest::GrantEntry> granted;
  if (p.Grants && p.Grants->ContentDigest == p.ActiveContentDigest) {
    for (const RegistryGrant& g : p.Grants->Grants) granted.push_back({g.Capability});
  }
  return granted;
}

}  // namespace

std::optional<ServiceContribution> serviceContributionFromManifestItem(
    std::string_view plugin_id, std::string_view content_digest, const Document& item,
    const plugincontract::jsonschema::List* scheduled) {
  ServiceContribution s;
  s.ContributionID = manifestText(&item, "id");
  s.StartupEntrypoint = manifestText(&item, "startup_entrypoint");
  if (s.ContributionID.empty() || s.StartupEntrypoint.empty()) return std::nullopt;
  s.Title = manifestText(&item, "title");
  if (s.Title.empty()) s.Title = s.ContributionID;
  s.Capabilities = manifestTexts(&item, "capabilities");
  s.TickEntrypoint = manifestText(&item, "tick_entrypoint");
  if (!s.TickEntrypoint.empty()) s.TickIntervalSeconds = tickIntervalFor(s.ContributionID, scheduled);
  s.ShutdownEntrypoint = manifestText(&item, "shutdown_entrypoint");
  s.HealthEntrypoint = manifestText(&item, "health_entrypoint");
  s.PluginID = std::string(plugin_id);
  s.ContentDigest = std::string(content_digest);
  return s;
}

std::vector<ServiceContribution> servicesFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                      const Document& manifest) {
  std::vector<ServiceContribution> out;
  const auto* items = contributionItems(manifest, "services");
  if (!items) return out;
  const auto* scheduled = contributionItems(manifest, "scheduled");
  for (const Document& item : *items) {
    if (!item.AsObject() || manifestText(&item, "id").empty()) continue;
    if (auto s = serviceContributionFromManifestItem(plugin_id, content_digest, item, scheduled)) {
      out.push_back(std::move(*s));
    }
  }
  return out;
}

std::optional<ServiceContribution> serviceFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                       const Document& manifest, std::string_view service_id) {
  const auto* items = contributionItems(manifest, "services");
  if (!items || service_id.empty()) return std::nullopt;
  for (const Document& item : *items) {
    if (!item.AsObject() || manifestText(&item, "id") != service_id) continue;
    return serviceContributionFromManifestItem(plugin_id, content_digest, item, contributionItems(manifest, "scheduled"));
  }
  return std::nullopt;
}

bool grantCoversServiceID(std::string_view content_digest, std::string_view service_id, const RegistryPlugin& plugin) {
  if (!plugin.Grants || plugin.Grants->ContentDigest != content_digest) return false;
  for (const RegistryGrant& g : plugin.Grants->Grants) {
    if (g.Capability != "project.services.run") continue;
    auto it = g.Scope.find("service_ids");
    if (it == g.Scope.end() || !it->second.IsArray()) return false;
    for (const json::Value& v : it->second.Elements()) {
      if (v.IsString() && !v.AsString().empty() && v.AsString() == service_id) return true;
    }
    return false;
  }
  return false;
}

Result<std::vector<ServiceContribution>> ServiceContributionsEnabled(RegistryReader* registry) {
  if (!registry) return std::unexpected(PluginsNotLoaded());
  std::vector<ServiceContribution> out;
  base::MutexLock lock(registry->Mutex());
  ZAR_CHECK(registry->ReloadRegistryLocked());
  for (const RegistryPlugin& p : registry->RegistryLocked().Plugins) {
    if (out.size() >= kMaxEnabledServices) break;
    if (!takesPart(p)) continue;
    const std::string& digest = p.ActiveContentDigest;
    Result<std::string> archive = registry->archivePathFor(digest, p);
    if (!archive) continue;
    Result<Document> manifest = readInstalledManifest(*archive);
    if (!manifest) continue;
    if (!plugincontract::manifest::GrantsCoverRequests(manifestRequestedCapabilities(*manifest), activeGrants(p))) {
      continue;
    }
    for (ServiceContribution& s : servicesFromManifest(p.ID, digest, *manifest)) {
      if (!grantCoversServiceID(digest, s.ContributionID, p)) continue;
      out.push_back(std::move(s));
      if (out.size() >= kMaxEnabledServices) break;
    }
  }
  std::sort(out.begin(), out.end(), [](const ServiceContribution& a, const ServiceContribution& b) {
    return std::tie(a.PluginID, a.ContributionID) < std::tie(b.PluginID, b.ContributionID);
  });
  return out;
}

Result<ServiceContribution> resolveServiceContributionLocked(RegistryReader& registry, std::string_view plugin_id,
                                                             std::string_view service_id, bool for_disable_drain)
    REQUIRES(registry.Mutex()) {
  std::string id(base::TrimUnicodeSpace(plugin_id));
  std::string sid(base::TrimUnicodeSpace(service_id));
  if (id.empty()) return FailIssue("plugin.not_found", "unknown plugin");
  if (sid.empty()) return FailIssue("plugin.not_found", "unknown service");
  ZAR_CHECK(registry.ReloadRegistryLocked());
  const RegistryPlugin* found = nullptr;
  for (const RegistryPlugin& p : registry.RegistryLocked().Plugins) {
    if (p.ID == id) {
      found = &p;
      break;
    }
  }
  if (!found) return FailIssue("plugin.not_found", "unknown plugin " + id);
  const RegistryPlugin& p = *found;
  if (p.Quarantine) return FailIssue("plugin.quarantined", "invoke while quarantined");
  if (!for_disable_drain && (!p.Enabled || p.DurableState != "enabled")) {
    return FailIssue("plugin.not_enabled", "plugin is not enabled");
  }
  const std::string& digest = p.ActiveContentDigest;
  if (digest.empty()) return FailIssue("plugin.not_enabled", "plugin has no active release");
  if (!p.Approval || p.Approval->ContentDigest != digest) {
    return FailIssue("plugin.precondition_failed", "invoke without approval");
  }
  std::string archive = ZAR_TRY(registry.archivePathFor(digest, p));
  Document manifest = ZAR_TRY(readInstalledManifest(archive));
  ZAR_CHECK(plugincontract::manifest::GrantsCoverRequests(manifestRequestedCapabilities(manifest), activeGrants(p)));
  std::optional<ServiceContribution> s = serviceFromManifest(id, digest, manifest, sid);
  if (!s) return FailIssue("plugin.not_found", "unknown service " + sid);
  if (!grantCoversServiceID(digest, sid, p)) {
    return FailIssue("plugin.capability_denied", "project.services.run is not granted for this service id");
  }
  return std::move(*s);
}

}  // namespace zar::plugins::services
