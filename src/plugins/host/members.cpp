// Reads of members of the active release's stored archive, for the browser bridge and
// the plugin's admin page. The archive is opened anew on every call, under the host lock,
// so a read never sees a release that an operation is replacing.
#include <mutex>
#include <string>
#include <vector>

#include "base/strings.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/manifest/grants.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/archives.h"
#include "plugins/host/host.h"
#include "plugins/host/paths.h"
#include "plugins/host/registry.h"

namespace zar::plugins {

namespace {

using plugincontract::FailIssue;
using plugincontract::schema::Document;

// The active-release entry for a bridge read, or the refusal the bridge passes on.
Result<const RegistryPlugin*> activeMemberEntry(const RegistryFile& reg, std::string_view id,
                                                std::string_view digest) {
  const RegistryPlugin* entry = registryEntry(reg, id);
  if (!entry) return FailIssue("plugin.not_found", "unknown plugin " + std::string(id));
  if (digest != entry->ActiveContentDigest) return FailIssue("plugin.digest_stale", "content digest is not active");
  return entry;
}

Error adminUnavailable() { return plugincontract::IssueError("plugin.not_found", "admin asset unavailable"); }

// Only a plugin enabled in full at exactly this digest serves its admin page: enabled,
// not quarantined, and approved for the release the page belongs to.
bool adminServable(const RegistryPlugin& p, std::string_view digest) {
  return p.Enabled && p.DurableState == "enabled" && !p.Quarantine && p.ActiveContentDigest == digest &&
         p.Approval && p.Approval->ContentDigest == digest;
}


}  // namespace

Result<std::string> Host::PluginReadMember(std::string_view id, std::string_view content_digest,
                                           std::string_view member) const {
  base::MutexLock lock(mu);
  id = base::TrimSpace(id);
  content_digest = base::TrimSpace(content_digest);
  member = base::TrimSpace(member);
  if (id.empty() || content_digest.empty() || member.empty()) {
    return FailIssue("plugin.invalid_input", "plugin id, content digest, and member path are required");
  }
  const RegistryPlugin* entry = ZAR_TRY(activeMemberEntry(registry, id, content_digest));
  std::string path = ZAR_TRY(archivePathFor(content_digest, *entry));
  auto bytes = plugincontract::ReadPackageMember(path, member);
  if (!bytes && bytes.error().Message().find("missing ZIP member") != std::string::npos) {
    return FailIssue("plugin.not_found", bytes.error().Message());
  }
  return bytes;
}

Result<std::vector<std::string>> Host::PluginListArchiveMembers(std::string_view id, std::string_view content_digest,
                                                                std::string_view prefix) const {
  base::MutexLock lock(mu);
  id = base::TrimSpace(id);
  content_digest = base::TrimSpace(content_digest);
  prefix = base::TrimSpace(prefix);
  const RegistryPlugin* entry = ZAR_TRY(activeMemberEntry(registry, id, content_digest));
  std::string path = ZAR_TRY(archivePathFor(content_digest, *entry));
  return plugincontract::ListPackageMembers(path, prefix);
}

Result<std::string> Host::PluginReadAdminMember(std::string_view id, std::string_view content_digest,
                                                std::string_view member) {
  // Refused before the lock and the registry read, so a probing name costs nothing.
  if (!base::HasPrefix(member, "browser/admin/") || member.find("..") != std::string_view::npos ||
      member.find('\\') != std::string_view::npos) {
    return std::unexpected(adminUnavailable());
  }
  base::MutexLock lock(mu);
  registry = ZAR_TRY(loadRegistry(root));
  const RegistryPlugin* entry = registryEntry(registry, id);
  if (!entry) return FailIssue("plugin.not_found", "unknown plugin " + std::string(id));
  if (!adminServable(*entry, content_digest)) return std::unexpected(adminUnavailable());
  std::string path = ZAR_TRY(archivePathFor(content_digest, *entry));
  Document manifest = ZAR_TRY(readInstalledManifest(path));
  const Document* admin = manifest.Get("admin");
  if (!admin || !admin->AsObject()) return FailIssue("plugin.not_found", "admin module not declared");
  std::vector<plugincontract::manifest::GrantEntry> granted;
  if (entry->Grants && entry->Grants->ContentDigest == content_digest) {
    for (const RegistryGrant& g : entry->Grants->Grants) granted.push_back({g.Capability});
  }
  ZAR_CHECK(plugincontract::manifest::GrantsCoverRequests(manifestRequestedCapabilities(manifest), granted));
  bool admin_granted = false;
  for (const auto& g : granted) admin_granted = admin_granted || g.Capability == "browser.admin";
  if (!admin_granted) return FailIssue("plugin.not_found", "admin module grant missing");
  return plugincontract::ReadPackageMember(path, member);
}

}  // namespace zar::plugins
