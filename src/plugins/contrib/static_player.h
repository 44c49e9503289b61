// Static players: which static player the active release of a plugin declares in its
// manifest's "static_player" table, with the player folder, the validated player manifest
// and the package files under that folder, for the `plugin static-player` command; and
// the players the browser plays a file with, with the few files each may load. Every
// operation takes the host lock for its whole run, archive reads included.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "files/index/record.h"

namespace zar::plugins {
class RegistryReader;  // plugins/host/registry_reader.h
}  // namespace zar::plugins

namespace zar::plugins::contrib {

inline constexpr std::string_view kStaticPlayerInspectSchema = "zar.plugin.cli.static-player-inspect/v1";

struct StaticPlayerInspectReport {
  std::string Schema{kStaticPlayerInspectSchema};
  std::string PluginID;
  std::string ContentDigest;
  bool Enabled = false;  // the table exists and its "enabled" is true
  std::string Root;
  std::string ManifestPath;
  std::string ExemptReason;
  std::optional<json::Value> Manifest;  // valid against the player manifest contract
  std::vector<std::string> Members;     // sorted
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("schema", &StaticPlayerInspectReport::Schema),
                        json::Field("plugin_id", &StaticPlayerInspectReport::PluginID),
                        json::Field("content_digest", &StaticPlayerInspectReport::ContentDigest),
                        json::Field("enabled", &StaticPlayerInspectReport::Enabled),
                        json::Field("root", &StaticPlayerInspectReport::Root, json::OmitEmpty),
                        json::Field("manifest_path", &StaticPlayerInspectReport::ManifestPath, json::OmitEmpty),
                        json::Field("exempt_reason", &StaticPlayerInspectReport::ExemptReason, json::OmitEmpty),
                        json::Field("manifest", &StaticPlayerInspectReport::Manifest, json::OmitEmpty),
                        json::Field("members", &StaticPlayerInspectReport::Members, json::OmitEmpty));
  }
};

// The report of the plugin's release of content_digest ("" means the active one), which
// must be the active release.
Result<StaticPlayerInspectReport> PluginStaticPlayerInspect(RegistryReader* host, std::string_view plugin_id,
                                                            std::string_view content_digest);

// The static player of a contributing package-runtime plugin's active release, as its
// player manifest describes it; the browser addresses its files by URLDigest.
struct StaticPlayerOffer {
  std::string PluginID;
  std::string ContentDigest;
  std::string URLDigest;  // 64 lower-case hex digits, as package runtimes are addressed
  std::string PlayerID;
  std::string Title;  // the player id when the manifest has none
  std::string Version;
  std::string EntryHTML;
  std::string EntryScript;
  std::string Global;
  std::string Mount;
  std::string Destroy;
  std::vector<std::string> Extensions;  // as the manifest writes them
  std::vector<std::string> Assets;      // member paths, in manifest order
};

// The players whose manifest lists the file's extension (any case), sorted by plugin id.
// A release whose player manifest no longer reads or passes its contract offers none.
Result<std::vector<StaticPlayerOffer>> StaticPlayersForFile(RegistryReader* host, const files::Record& file);
// The player of the release with this URL digest (any case); "plugin.not_found"
// "unknown static player" when no contributing plugin's active release has one.
Result<StaticPlayerOffer> ResolveStaticPlayer(RegistryReader* host, std::string_view url_digest);
// One file of that player, read from the release archive (at most 64 MiB): its entry
// page, its entry script or one of its assets. Every other member is "plugin.not_found"
// "unknown static player file", so the route serves nothing a player did not declare.
Result<std::string> ReadStaticPlayerFile(RegistryReader* host, std::string_view url_digest, std::string_view member);

}  // namespace zar::plugins::contrib
