#include "plugins/contrib/static_player.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "base/strings.h"
#include "executable/package_runtime.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/manifest/manifest.h"
#include "plugincontract/manifest/static_player.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/registry.h"
#include "plugins/contrib/manifest_fields.h"
#include "plugins/contrib/release.h"
#include "plugins/host/registry.h"
#include "plugins/host/registry_reader.h"
#include "plugins/hostapi/manifest_request.h"

namespace zar::plugins::contrib {

namespace pc = zar::plugincontract;

namespace {

constexpr int64_t kStaticPlayerMemberBytes = 67108864;

struct releasePlayer {
  StaticPlayerOffer offer;
  std::string archive;
};

// The player a release ships: only a package-runtime plugin's declaration was checked
// against its files when the package was accepted, so only such a plugin's counts.
std::optional<releasePlayer> playerOfRelease(const ActiveRelease& release, std::string_view schema_root) {
  if (!pc::manifest::isPackageRuntimePlugin(release.Manifest)) return std::nullopt;
  pc::manifest::StaticPlayerDeclaration decl = pc::manifest::ParseStaticPlayerDeclaration(release.Manifest);
  if (!decl.Declared || !decl.Enabled) return std::nullopt;
  auto bytes = pc::readZIPMemberBounded(release.Archive, decl.ManifestPath, kStaticPlayerMemberBytes);
  if (!bytes) return std::nullopt;
  auto doc = pc::manifest::DecodeStaticPlayerManifestJSON(schema_root, *bytes);
  if (!doc) return std::nullopt;
  StaticPlayerOffer o;
  o.PluginID = release.Entry->ID;
  o.ContentDigest = release.ContentDigest;
  o.URLDigest = executable::PackageRuntimeURLDigest(release.ContentDigest);
  o.PlayerID = manifestText(&*doc, "id");
  o.Title = manifestText(&*doc, "title");
  if (o.Title.empty()) o.Title = o.PlayerID;
  o.Version = manifestText(&*doc, "version");
  o.EntryHTML = manifestText(doc->Get("entry"), "html");
  o.EntryScript = manifestText(doc->Get("entry"), "script");
  o.Global = manifestText(doc->Get("embed_api"), "global");
  o.Mount = manifestText(doc->Get("embed_api"), "mount");
  o.Destroy = manifestText(doc->Get("embed_api"), "destroy");
  o.Extensions = manifestTexts(&*doc, "extensions");
  if (const auto* assets = doc->Get("assets"); assets && assets->AsList()) {
    for (const auto& a : *assets->AsList()) {
      if (std::string path = manifestText(&a, "path"); !path.empty()) o.Assets.push_back(std::move(path));
    }
  }
  return releasePlayer{std::move(o), release.Archive};
}

// Calls each(player) for the player of every contributing plugin, in registry order.
template <class Each>
Status eachPlayerLocked(RegistryReader& host, Each each) REQUIRES(host.Mutex()) {
  ZAR_CHECK(host.ReloadRegistryLocked());
  std::string schema_root = ZAR_TRY(pc::schema::SourceRoot());
  for (const RegistryPlugin& entry : host.RegistryLocked().Plugins) {
    auto release = eligibleReleaseLocked(host, entry);
    if (!release) continue;
    if (auto player = playerOfRelease(*release, schema_root)) {
      if (!each(std::move(*player))) break;
    }
  }
  return {};
}

Result<releasePlayer> resolvePlayerLocked(RegistryReader& host, std::string_view url_digest) REQUIRES(host.Mutex()) {
  std::string key = base::ToLowerAscii(base::TrimSpace(url_digest));
  std::optional<releasePlayer> found;
  if (key.size() == 64) {
    ZAR_CHECK(eachPlayerLocked(host, [&](releasePlayer p) {
      if (p.offer.URLDigest != key) return true;
      found = std::move(p);
      return false;
    }));
  }
  if (!found) return pc::FailIssue("plugin.not_found", "unknown static player");
  return std::move(*found);
}

}  // namespace

Result<StaticPlayerInspectReport> PluginStaticPlayerInspect(RegistryReader* host, std::string_view raw_id,
                                                            std::string_view raw_digest) {
  if (!host) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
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

Result<std::vector<StaticPlayerOffer>> StaticPlayersForFile(RegistryReader* host, const files::Record& file) {
  if (!host) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  std::vector<StaticPlayerOffer> out;
  ZAR_CHECK(eachPlayerLocked(*host, [&](releasePlayer p) {
    const auto& exts = p.offer.Extensions;
    if (std::any_of(exts.begin(), exts.end(), [&](const std::string& e) { return base::EqualFoldAscii(e, file.Extension); })) {
      out.push_back(std::move(p.offer));
    }
    return true;
  }));
  std::sort(out.begin(), out.end(), [](const StaticPlayerOffer& a, const StaticPlayerOffer& b) {
    return std::tie(a.PluginID, a.PlayerID) < std::tie(b.PluginID, b.PlayerID);
  });
  return out;
}

Result<StaticPlayerOffer> ResolveStaticPlayer(RegistryReader* host, std::string_view url_digest) {
  if (!host) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  releasePlayer p = ZAR_TRY(resolvePlayerLocked(*host, url_digest));
  return std::move(p.offer);
}

Result<std::string> ReadStaticPlayerFile(RegistryReader* host, std::string_view url_digest, std::string_view member) {
  if (!host) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  releasePlayer p = ZAR_TRY(resolvePlayerLocked(*host, url_digest));
  const StaticPlayerOffer& o = p.offer;
  const bool declared = member == o.EntryHTML || member == o.EntryScript ||
                        std::find(o.Assets.begin(), o.Assets.end(), member) != o.Assets.end();
  if (member.empty() || !declared) return pc::FailIssue("plugin.not_found", "unknown static player file");
  return pc::readZIPMemberBounded(p.archive, member, kStaticPlayerMemberBytes);
}

}  // namespace zar::plugins::contrib
