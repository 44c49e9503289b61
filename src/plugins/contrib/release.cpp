#include "plugins/contrib/release.h"

#include <utility>

#include "plugincontract/manifest/grants.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/archives.h"
#include "plugins/host/registry_reader.h"

namespace zar::plugins::contrib {

namespace pc = zar::plugincontract;
using pc::schema::Document;

Status activeGrantsCoverRequests(const RegistryPlugin& entry, const Document& manifest) {
  std::vector<pc::manifest::GrantEntry> granted;
  // Grants given to an earlier release count for nothing.
  if (entry.Grants && entry.Grants->ContentDigest == entry.ActiveContentDigest) {
    for (const RegistryGrant& g : entry.Grants->Grants) granted.push_back({g.Capability});
  }
  return pc::manifest::GrantsCoverRequests(manifestRequestedCapabilities(manifest), granted);
}

Result<ActiveRelease> resolveActiveReleaseLocked(RegistryReader& host, std::string_view plugin_id)
    REQUIRES(host.Mutex()) {
  ZAR_CHECK(host.ReloadRegistryLocked());
  const RegistryPlugin* entry = registryEntry(host.RegistryLocked(), plugin_id);
  if (!entry) return pc::FailIssue("plugin.not_found", "unknown plugin " + std::string(plugin_id));
  if (entry->Quarantine) return pc::FailIssue("plugin.quarantined", "invoke while quarantined");
  if (!entry->Enabled || entry->DurableState != "enabled") {
    return pc::FailIssue("plugin.not_enabled", "plugin is not enabled");
  }
  if (entry->ActiveContentDigest.empty()) return pc::FailIssue("plugin.not_enabled", "plugin has no active release");
  if (!entry->Approval || entry->Approval->ContentDigest != entry->ActiveContentDigest) {
    return pc::FailIssue("plugin.precondition_failed", "invoke without approval");
  }
  ActiveRelease r;
  r.Entry = entry;
  r.ContentDigest = entry->ActiveContentDigest;
  r.Archive = ZAR_TRY(host.archivePathFor(r.ContentDigest, *entry));
  r.Manifest = ZAR_TRY(readInstalledManifest(r.Archive));
  ZAR_CHECK(activeGrantsCoverRequests(*entry, r.Manifest));
  return r;
}

std::optional<ActiveRelease> eligibleReleaseLocked(RegistryReader& host, const RegistryPlugin& entry)
    REQUIRES(host.Mutex()) {
  if (!entry.Enabled || entry.DurableState != "enabled" || entry.Quarantine) return std::nullopt;
  if (entry.ActiveContentDigest.empty() || !entry.Approval ||
      entry.Approval->ContentDigest != entry.ActiveContentDigest) {
    return std::nullopt;
  }
  auto archive = host.archivePathFor(entry.ActiveContentDigest, entry);
  if (!archive) return std::nullopt;
  auto manifest = readInstalledManifest(*archive);
  if (!manifest || !activeGrantsCoverRequests(entry, *manifest)) return std::nullopt;
  ActiveRelease r;
  r.Entry = &entry;
  r.ContentDigest = entry.ActiveContentDigest;
  r.Archive = std::move(*archive);
  r.Manifest = std::move(*manifest);
  return r;
}

}  // namespace zar::plugins::contrib
