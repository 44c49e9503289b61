// The project's trust store of publisher keys (.zevarizov/plugins/trust-store.json) and
// the report a package's signatures get against it. Plain records: the file's load and
// save live beside the registry's in host/, the key rules and signature evaluation in
// trust/.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace zar::plugins {

inline constexpr std::string_view kTrustStoreSchema = "zar.plugin.trust-store/v1";

struct TrustKey {
  std::string KeyID;
  std::string Algorithm;  // always "Ed25519"
  std::string PublicKey;  // standard base64 of the 32 key bytes
  std::string DisplayName;
  std::vector<std::string> AllowedPluginIDs;
  std::string CreatedAt;
  std::string CreatedBy;
  std::string ExpiresAt;
  std::string RevokedAt;
  std::string RevokedBy;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("key_id", &TrustKey::KeyID), json::Field("algorithm", &TrustKey::Algorithm),
                        json::Field("public_key", &TrustKey::PublicKey),
                        json::Field("display_name", &TrustKey::DisplayName),
                        json::Field("allowed_plugin_ids", &TrustKey::AllowedPluginIDs),
                        json::Field("created_at", &TrustKey::CreatedAt),
                        json::Field("created_by", &TrustKey::CreatedBy),
                        json::Field("expires_at", &TrustKey::ExpiresAt, json::OmitEmpty),
                        json::Field("revoked_at", &TrustKey::RevokedAt, json::OmitEmpty),
                        json::Field("revoked_by", &TrustKey::RevokedBy, json::OmitEmpty));
  }
};

struct TrustStoreFile {
  std::string Schema{kTrustStoreSchema};
  std::string UpdatedAt;  // the compare-and-swap token; empty until the first change
  std::vector<TrustKey> Keys;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("schema", &TrustStoreFile::Schema),
                        json::Field("updated_at", &TrustStoreFile::UpdatedAt, json::OmitEmpty),
                        json::Field("keys", &TrustStoreFile::Keys));
  }
};

// One signature file's outcome: "signed-trusted", "signed-untrusted" or "revoked".
struct SignatureReport {
  std::string KeyID;
  std::string Outcome;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("key_id", &SignatureReport::KeyID),
                        json::Field("outcome", &SignatureReport::Outcome));
  }
};

}  // namespace zar::plugins
