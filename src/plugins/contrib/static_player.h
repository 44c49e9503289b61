// Static player inspection: which static player the active release of a plugin declares
// in its manifest's "static_player" table, with the player folder, the validated player
// manifest and the package files under that folder, for the `plugin static-player`
// command. Takes the host lock for the whole inspection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zar::plugins {
class Host;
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
Result<StaticPlayerInspectReport> PluginStaticPlayerInspect(Host* host, std::string_view plugin_id,
                                                            std::string_view content_digest);

}  // namespace zar::plugins::contrib
