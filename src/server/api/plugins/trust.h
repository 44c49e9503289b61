// The project's trust store over HTTP: read it, import one Ed25519 public key, revoke one
// key. The store's "updated_at" is its version: a read hands it out as the ETag (the bare
// timestamp, none for a store never written) and both changes require it back in If-Match.
// Key rules, the file's compare-and-swap and every other refusal live in the host; the
// handlers keep no state.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "net/http.h"
#include "plugins/trust/trust_store.h"

namespace zar::app {
class Engine;
}

namespace zar::server {
class Server;
}

namespace zar::server::api::plugins {

struct pluginTrustAddKeyRequest {
  std::string KeyID;
  std::string PublicKey;
  std::string DisplayName;
  std::vector<std::string> AllowedPluginIDs;
  static constexpr auto JsonFields() {
    using R = pluginTrustAddKeyRequest;
    return json::Fields(json::Field("key_id", &R::KeyID), json::Field("public_key", &R::PublicKey),
                        json::Field("display_name", &R::DisplayName),
                        json::Field("allowed_plugin_ids", &R::AllowedPluginIDs));
  }
};

// The wire form of a key is the stored one, member for member, so the store's own record
// is written; only the answer's envelope differs.
struct pluginTrustStoreBody {
  std::string Schema;
  std::string UpdatedAt;
  std::vector<::zar::plugins::TrustKey> Keys;
  static constexpr auto JsonFields() {
    using B = pluginTrustStoreBody;
    return json::Fields(json::Field("schema", &B::Schema), json::Field("updated_at", &B::UpdatedAt, json::OmitEmpty),
                        json::Field("keys", &B::Keys));
  }
};

// True when the trimmed If-Match is exactly updated_at; both empty match, since a store
// that was never written has no version to send back.
bool trustIfMatch(const net::Request& r, std::string_view updated_at);

// GET /api/v1/plugins/trust-store
void handlePluginsTrustStore(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// POST /api/v1/plugins/trust-store/keys
void handlePluginsTrustStoreAddKey(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// POST /api/v1/plugins/trust-store/keys/{key_id}/revoke
void handlePluginsTrustStoreRevokeKey(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::plugins
