#include "server/api/plugins/trust.h"

#include <utility>

#include "app/engine.h"
#include "app/plugins/project_plugins.h"
#include "base/strings.h"
#include "server/api/plugins/guards.h"
#include "server/respond.h"

namespace zar::server::api::plugins {
namespace {

void answerStore(net::ResponseWriter& w, std::string schema, ::zar::plugins::TrustStoreFile store) {
  if (!store.UpdatedAt.empty()) w.Headers().Set("ETag", store.UpdatedAt);
  writeJSON(w, pluginTrustStoreBody{std::move(schema), std::move(store.UpdatedAt), std::move(store.Keys)});
}

bool storeCurrent(net::ResponseWriter& w, net::Request& r, std::string_view updated_at) {
  if (trustIfMatch(r, updated_at)) return true;
  writePluginProblemCode(w, "plugin.conflict", "If-Match is not the current trust-store updated_at");
  return false;
}

}  // namespace

bool trustIfMatch(const net::Request& r, std::string_view updated_at) {
  return base::TrimSpace(r.Headers.Get("If-Match")) == updated_at;
}

void handlePluginsTrustStore(Server&, app::Engine& e, net::ResponseWriter& w, net::Request&) {
  answerStore(w, "zar.plugin.http.plugins-trust-store/v1", e.Plugins().PluginTrustStore());
}

void handlePluginsTrustStoreAddKey(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  pluginTrustAddKeyRequest req;
  if (auto st = decodePluginJSON(r, req); !st) {
    return writePluginProblemCode(w, "plugin.invalid_input", st.error().Message());
  }
  auto& plugins = e.Plugins();
  const std::string expected = plugins.PluginTrustStore().UpdatedAt;
  if (!storeCurrent(w, r, expected)) return;
  auto store = plugins.PluginTrustAddKey(expected, req.KeyID, req.PublicKey, req.DisplayName, req.AllowedPluginIDs,
                                         pluginActor(r));
  if (!store) return writePluginErr(w, store.error());
  answerStore(w, "zar.plugin.http.plugins-trust-store-add-key/v1", std::move(*store));
}

void handlePluginsTrustStoreRevokeKey(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  const std::string key_id(base::TrimSpace(r.PathValue("key_id")));
  if (key_id.empty()) return writePluginProblemCode(w, "plugin.invalid_input", "key_id is required");
  auto& plugins = e.Plugins();
  const std::string expected = plugins.PluginTrustStore().UpdatedAt;
  if (!storeCurrent(w, r, expected)) return;
  auto store = plugins.PluginTrustRevokeKey(key_id, pluginActor(r), expected);
  if (!store) return writePluginErr(w, store.error());
  answerStore(w, "zar.plugin.http.plugins-trust-store-revoke/v1", std::move(*store));
}

}  // namespace zar::server::api::plugins
