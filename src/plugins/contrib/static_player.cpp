#include "plugins/contrib/static_player.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/strings.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/manifest/manifest.h"
#include "plugincontract/manifest/static_player.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/registry.h"
#include "plugins/host/host.h"
#include "plugins/host/registry.h"
#include "plugins/hostapi/manifest_request.h"

namespace zar::plugins::contrib {

namespace pc = zar::plugincontract;

namespace {

constexpr int64_t kStaticPlayerMemberBytes = 67108864;

}  // namespace

Result<StaticPlayerInspectReport> PluginStaticPlayerInspect(Host* host, std::string_view raw_id,
                                                            std::string_view raw_digest) {
  if (!host) return Fail(PluginsNotLoaded());
  std::lock_guard lock(host->Mutex());
  std::string id(base::TrimSpace(raw_id));
  std::string digest(base::TrimSpace(raw_digest));
  if (id.empty()) return pc::FailIssue("plugin.invalid_input", "plugin id is required");
  const RegistryPlugin* entry = registryEntry(host->RegistryLocked(), id);
  if (!entry) return pc::FailIssue("plugin.not_found", "unknown plugin " + id);
  if (digest.empty()) digest = entry->ActiveContentDigest;
  if (digest.empty() || digest != entry->ActiveContentDigest) {
    return pc::FailIssue("plugin.digest_stale", "content digest is not active");
  }
  std::string archive = ZAR_TRY(host->archivePathFor(digest, *entry));
  std::string toml = ZAR_TRY(pc::readZIPMemberBounded(archive, pc::manifest::kManifestFile, kStaticPlayerMemberBytes));
  auto manifest = pc::manifest::DecodeManifestTOML(toml);
  if (!manifest) return pc::FailIssue("plugin.manifest_invalid", manifest.error().Message());

  pc::manifest::StaticPlayerDeclaration decl = pc::manifest::ParseStaticPlayerDeclaration(*manifest);
  StaticPlayerInspectReport report;
  report.PluginID = id;
  report.ContentDigest = digest;
  report.Enabled = decl.Declared && decl.Enabled;
  if (!decl.Declared) return report;
  report.Root = decl.Root;
  report.ManifestPath = decl.ManifestPath;
  report.ExemptReason = decl.ExemptReason;
  if (!decl.Enabled) return report;

  std::string bytes = ZAR_TRY(pc::readZIPMemberBounded(archive, decl.ManifestPath, kStaticPlayerMemberBytes));
  std::string schema_root = ZAR_TRY(pc::schema::SourceRoot());
  auto player = pc::manifest::DecodeStaticPlayerManifestJSON(schema_root, bytes);
  if (!player) return pc::FailIssue("plugin.manifest_invalid", player.error().Message());
  report.Manifest = hostapi::documentValue(*player);
  report.Members = ZAR_TRY(pc::ListPackageMembers(archive, decl.Root));
  std::sort(report.Members.begin(), report.Members.end());
  return report;
}

}  // namespace zar::plugins::contrib
