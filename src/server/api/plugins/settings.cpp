#include "server/api/plugins/settings.h"

#include <utility>

#include "app/engine.h"
#include "app/plugins/project_plugins.h"
#include "base/strings.h"
#include "server/api/plugins/guards.h"
#include "server/respond.h"

namespace zar::server::api::plugins {
namespace {

void answerSettings(net::ResponseWriter& w, std::string schema, ::zar::plugins::state::PluginSettings view) {
  w.Headers().Set("ETag", view.ETag);
  writeJSON(w, pluginSettingsBodyFrom(std::move(schema), std::move(view)));
}

}  // namespace

pluginSettingsBody pluginSettingsBodyFrom(std::string schema, ::zar::plugins::state::PluginSettings view) {
  pluginSettingsBody b;
  b.Schema = std::move(schema);
  b.PluginID = std::move(view.PluginID);
  b.ContentDigest = std::move(view.ContentDigest);
  b.StateSchemaVersion = std::move(view.StateSchemaVersion);
  b.Title = std::move(view.Title);
  b.Hint = std::move(view.Hint);
  b.Fields = std::move(view.Fields);
  if (view.Values.IsObject()) b.Values = std::move(view.Values);
  b.ETag = std::move(view.ETag);
  return b;
}

void handlePluginsSettingsGet(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  const std::string digest(base::TrimSpace(r.Query().Get("content_digest")));
  if (digest.empty()) return writePluginProblemCode(w, "plugin.invalid_input", "content_digest is required");
  auto view = e.Plugins().PluginGetSettings(r.PathValue("id"), digest);
  if (!view) return writePluginErr(w, view.error());
  answerSettings(w, "zar.plugin.http.plugins-settings-get/v1", std::move(*view));
}

void handlePluginsSettingsPut(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  pluginSettingsPutRequest req;
  if (auto st = decodePluginJSON(r, req); !st) {
    return writePluginProblemCode(w, "plugin.invalid_input", st.error().Message());
  }
  if (base::TrimSpace(req.ContentDigest).empty()) {
    return writePluginProblemCode(w, "plugin.invalid_input", "content_digest is required");
  }
  if (!req.Values || req.Values->IsNull()) {
    return writePluginProblemCode(w, "plugin.invalid_input", "values is required");
  }
  // The host reads the tag: empty and W/"0" both mean "nothing stored yet".
  const std::string expected(base::TrimSpace(r.Headers.Get("If-Match")));
  auto view = e.Plugins().PluginPutSettings(r.PathValue("id"), req.ContentDigest, *req.Values, expected,
                                            pluginActor(r));
  if (!view) return writePluginErr(w, view.error());
  answerSettings(w, "zar.plugin.http.plugins-settings-put/v1", std::move(*view));
}

void handlePluginsStateDelete(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  pluginStateDeleteRequest req;
  if (auto st = decodePluginJSONAllowEmpty(r, req); !st) {
    return writePluginProblemCode(w, "plugin.invalid_input", st.error().Message());
  }
  if (!req.Confirm) {
    return writePluginProblemCode(w, "plugin.precondition_failed", "purge-state requires confirm true");
  }
  auto& plugins = e.Plugins();
  auto rec = plugins.PluginPurgeState(r.PathValue("id"), true, pluginActor(r));
  if (!rec) return writePluginErr(w, rec.error());
  ::zar::plugins::RegistryFile reg = plugins.PluginRegistry();
  pluginStateDeleteBody b;
  b.ETag = reg.ETag;
  b.PluginID = rec->ID;
  b.PurgedAt = reg.UpdatedAt;
  w.Headers().Set("ETag", b.ETag);
  writeJSON(w, b);
}

}  // namespace zar::server::api::plugins
