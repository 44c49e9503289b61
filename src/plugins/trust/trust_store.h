// The project's trust store of publisher keys (.zevarizov/plugins/trust-store.json), the
// report a package's signatures get against it, and the store file's load, save and
// compare-and-swap save. The functions take no lock: the host holds its own around a
// reload and the save that follows; between processes the "updated_at" compare-and-swap
// is the only guard. Records are plain values; the functions are safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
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

// The store file below the project root.
std::string TrustStorePath(const std::string& root);

// The store of a project that never added a key: the schema, no time, no keys.
TrustStoreFile EmptyTrustStore();

// The store of the project at root: EmptyTrustStore for a missing file; any other read
// error unchanged; a file that is not JSON, fails "zar.plugin.trust-store/v1" or does not
// decode gives "plugins trust-store: <cause>".
Result<TrustStoreFile> loadTrustStore(const std::string& root);

// Writes store as two-space indented JSON with a final line feed, after checking that
// very text against the schema (a failure is "plugins trust-store: <cause>" and nothing
// is written). The file is replaced whole through a temporary file in its folder, so a
// crash leaves the old or the new store, never a torn one that keeps the project shut.
Status saveTrustStore(const std::string& root, const TrustStoreFile& store);

// saveTrustStore when the file's "updated_at" (empty when missing) is exactly expected;
// otherwise "plugin.conflict" "trust-store updated_at %q is not %q" and nothing written.
Status saveTrustStoreCAS(const std::string& root, std::string_view expected, const TrustStoreFile& store);

// A deep copy: the key list and every pattern list are new.
TrustStoreFile cloneTrustStore(const TrustStoreFile& store);

}  // namespace zar::plugins
