// The operator settings of an enabled plugin's active release, read and saved under the
// settings record's own weak tag, and the purge of all of a plugin's private state after
// an explicit confirmation. The settings rules live in the host's settings operation and
// the purge in its lifecycle; the handlers keep no state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "net/http.h"
#include "plugincontract/manifest/settings.h"
#include "plugins/state/settings.h"

namespace zar::app {
class Engine;
}

namespace zar::server {
class Server;
}

namespace zar::server::api::plugins {

struct pluginSettingsPutRequest {
  std::string ContentDigest;
  std::optional<json::Value> Values;  // absent and null alike stay unset
  static constexpr auto JsonFields() {
    using R = pluginSettingsPutRequest;
    return json::Fields(json::Field("content_digest", &R::ContentDigest), json::Field("values", &R::Values));
  }
};

// The declared fields go out as the contract records them, member for member.
struct pluginSettingsBody {
  std::string Schema;
  std::string PluginID;
  std::string ContentDigest;
  std::string StateSchemaVersion;
  std::string Title;
  std::string Hint;
  std::vector<::zar::plugincontract::manifest::SettingsField> Fields;
  json::Value Values = json::Value::MakeObject();
  std::string ETag;
  static constexpr auto JsonFields() {
    using B = pluginSettingsBody;
    return json::Fields(json::Field("schema", &B::Schema), json::Field("plugin_id", &B::PluginID),
                        json::Field("content_digest", &B::ContentDigest),
                        json::Field("state_schema_version", &B::StateSchemaVersion), json::Field("title", &B::Title),
                        json::Field("hint", &B::Hint, json::OmitEmpty), json::Field("fields", &B::Fields),
                        json::Field("values", &B::Values), json::Field("etag", &B::ETag));
  }
};

struct pluginStateDeleteRequest {
  bool Confirm = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("confirm", &pluginStateDeleteRequest::Confirm));
  }
};

struct pluginStateDeleteBody {
  std::string Schema = "zar.plugin.http.plugins-state-delete/v1";
  std::string ETag;
  std::string PluginID;
  bool Purged = true;
  std::string PurgedAt;
  static constexpr auto JsonFields() {
    using B = pluginStateDeleteBody;
    return json::Fields(json::Field("schema", &B::Schema), json::Field("etag", &B::ETag),
                        json::Field("plugin_id", &B::PluginID), json::Field("purged", &B::Purged),
                        json::Field("purged_at", &B::PurgedAt, json::OmitEmpty));
  }
};

pluginSettingsBody pluginSettingsBodyFrom(std::string schema, ::zar::plugins::state::PluginSettings view);

// GET /api/v1/plugin-settings/{id}?content_digest=D
void handlePluginsSettingsGet(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// PUT /api/v1/plugin-settings/{id}
void handlePluginsSettingsPut(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// DELETE /api/v1/plugins/{id}/state
void handlePluginsStateDelete(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::plugins
