#include "plugins/services/contributions.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <tuple>

#include "base/unicode.h"
#include "plugincontract/manifest/grants.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/archives.h"
#include "plugins/host/host.h"

namespace zar::plugins::services {
namespace {

using plugincontract::FailIssue;
using plugincontract::schema::Document;

std::string textOf(const Document* d) {
  const std::string* t = d ? d->AsText() : nullptr;
  return t ? *t : std::string();
}

const std::vector<Document>* listOf(const Document* d) { return d ? d->AsList() : nullptr; }

std::vector<std::string> nonEmptyTexts(const Document* d) {
  std::vector<std::string> out;
  if (const auto* list = listOf(d)) {
    for (const Document& m : *list) {
      const std::string* t = m.AsText();
      if (t && !t->empty()) out.push_back(*t);
    }
  }
  return out;
}

// Whole seconds of an interval member: an integer as it is, a floating-point number
// truncated toward zero, anything else (a number beyond the integers included) 0.
int64_t intervalSeconds(const Document* d) {
  if (!d) return 0;
  if (const int64_t* i = d->AsInt()) return *i;
  if (const double* f = d->AsFloat()) {
    double t = std::trunc(*f);
    if (std::isfinite(t) && t >= -9.2e18 && t <= 9.2e18) return static_cast<int64_t>(t);
  }
  return 0;
}

int64_t tickIntervalFor(std::string_view service_id, const Document* scheduled) {
  if (const auto* list = listOf(scheduled)) {
    for (const Document& entry : *list) {
      if (!entry.AsObject() || textOf(entry.Get("id")) != service_id) continue;
      return intervalSeconds(entry.Get("interval_seconds"));
    }
  }
  return 0;
}

struct ServiceLists {
  const Document* services = nullptr;
  const Document* scheduled = nullptr;
};

ServiceLists serviceLists(const Document& manifest) {
  ServiceLists out;
  const Document* contributions = manifest.Get("contributions");
  if (!contributions || !contributions->AsObject()) return out;
  out.services = contributions->Get("services");
  out.scheduled = contributions->Get("scheduled");
  return out;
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

std::optional<ServiceContribution> serviceContributionFromManifestItem(std::string_view plugin_id,
                                                                       std::string_view content_digest,
                                                                       const Document& item,
                                                                       const Document* scheduled) {
  ServiceContribution s;
  s.ContributionID = textOf(item.Get("id"));
  s.StartupEntrypoint = textOf(item.Get("startup_entrypoint"));
  if (s.ContributionID.empty() || s.StartupEntrypoint.empty()) return std::nullopt;
  s.Title = textOf(item.Get("title"));
  if (s.Title.empty()) s.Title = s.ContributionID;
  s.Capabilities = nonEmptyTexts(item.Get("capabilities"));
  s.TickEntrypoint = textOf(item.Get("tick_entrypoint"));
  if (!s.TickEntrypoint.empty()) s.TickIntervalSeconds = tickIntervalFor(s.ContributionID, scheduled);
  s.ShutdownEntrypoint = textOf(item.Get("shutdown_entrypoint"));
  s.HealthEntrypoint = textOf(item.Get("health_entrypoint"));
  s.PluginID = std::string(plugin_id);
  s.ContentDigest = std::string(content_digest);
  return s;
}

std::vector<ServiceContribution> servicesFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                      const Document& manifest) {
  std::vector<ServiceContribution> out;
  ServiceLists lists = serviceLists(manifest);
  const auto* items = listOf(lists.services);
  if (!items) return out;
  for (const Document& item : *items) {
    if (!item.AsObject() || textOf(item.Get("id")).empty()) continue;
    if (auto s = serviceContributionFromManifestItem(plugin_id, content_digest, item, lists.scheduled)) {
      out.push_back(std::move(*s));
    }
  }
  return out;
}

std::optional<ServiceContribution> serviceFromManifest(std::string_view plugin_id, std::string_view content_digest,
                                                       const Document& manifest, std::string_view service_id) {
  ServiceLists lists = serviceLists(manifest);
  const auto* items = listOf(lists.services);
  if (!items || service_id.empty()) return std::nullopt;
  for (const Document& item : *items) {
    if (!item.AsObject() || textOf(item.Get("id")) != service_id) continue;
    return serviceContributionFromManifestItem(plugin_id, content_digest, item, lists.scheduled);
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

Result<std::vector<ServiceContribution>> ServiceContributionsEnabled(Host* host) {
  if (!host) return std::unexpected(PluginsNotLoaded());
  std::vector<ServiceContribution> out;
  std::lock_guard lock(host->mu);
  host->registry = ZAR_TRY(loadRegistry(host->root));
  for (const RegistryPlugin& p : host->registry.Plugins) {
    if (out.size() >= kMaxEnabledServices) break;
    if (!takesPart(p)) continue;
    const std::string& digest = p.ActiveContentDigest;
    Result<std::string> archive = host->archivePathFor(digest, p);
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

Result<ServiceContribution> resolveServiceContributionLocked(Host& host, std::string_view plugin_id,
                                                             std::string_view service_id, bool for_disable_drain) {
  std::string id(base::TrimUnicodeSpace(plugin_id));
  std::string sid(base::TrimUnicodeSpace(service_id));
  if (id.empty()) return FailIssue("plugin.not_found", "unknown plugin");
  if (sid.empty()) return FailIssue("plugin.not_found", "unknown service");
  host.registry = ZAR_TRY(loadRegistry(host.root));
  const RegistryPlugin* found = nullptr;
  for (const RegistryPlugin& p : host.registry.Plugins) {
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
  std::string archive = ZAR_TRY(host.archivePathFor(digest, p));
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
