// The project's trust store of publisher keys (.zevarizov/plugins/trust-store.json), the
// report a package's signatures get against it (evaluated in signatures.h), the store
// file's load, save and compare-and-swap save, the rules a key must keep, and the
// operator's additions and revocations. The functions take no lock: the host holds its
// own around a reload and the save that follows; between processes the "updated_at"
// compare-and-swap is the only guard. Records are plain values; the functions are safe
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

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

  // Whether the key no longer vouches at t: an "expires_at" that is not an RFC 3339 time
  // counts as expired, and so does one equal to t.
  bool expired(base::Time t) const;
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

// ---- Key rules ----

// 1 to 128 bytes of A-Z, a-z, 0-9, '.', '_' and '-'.
bool validTrustKeyID(std::string_view id);

// The patterns trimmed, in input order: 1 to 64 of them, each a non-empty plugin-id
// pattern that is a well-formed glob and not repeated; else "plugin.invalid_input".
Result<std::vector<std::string>> normalizeAllowedPluginIDs(const std::vector<std::string>& patterns);

// The one stored form of a public key given as PEM, as base64 of the 32 key bytes or as
// base64 of its PKIX DER: standard base64 of the 32 bytes; else "plugin.invalid_input".
Result<std::string> normalizeTrustPublicKey(std::string_view text);

// The 32 bytes of an Ed25519 public key written as a PEM block holding PKIX DER, or as
// base64 of either the raw key or the DER. Only the one DER form an Ed25519 key has is
// taken (the 12-byte algorithm prefix followed by the key).
Result<std::string> parseEd25519PublicKey(std::string_view text);

// The first Ed25519 key of the store with that id, or null.
const TrustKey* lookupTrustKey(const TrustStoreFile& store, std::string_view key_id);

// Whether any pattern matches the whole id as a glob: '*' stands for any run of
// characters (none included), '?' for one; a malformed pattern matches nothing.
bool pluginIDAllowed(const std::vector<std::string>& patterns, std::string_view id);

// ---- Operator changes ----
// Both work on the store the caller has just reloaded (the host does so under its lock)
// and save with the compare-and-swap on the trimmed expected "updated_at"; on any
// failure the file is as it was. They give the new store, which the caller adopts.
// The new "updated_at" (also the key's created or revoked time) is now in whole seconds,
// or one second past the stored one when now is not past it, so no two versions repeat.

// What an operator asks to add; texts as given, trimmed here.
struct TrustKeyAddition {
  std::string KeyID;
  std::string PublicKey;
  std::string DisplayName;
  std::vector<std::string> AllowedPluginIDs;
  std::string Actor;  // "operator" when blank
};

// Appends the key, created at now by the actor.
Result<TrustStoreFile> AddTrustKey(const std::string& root, const TrustStoreFile& reloaded,
                                   std::string_view expected_updated_at, const TrustKeyAddition& key,
                                   base::Time now);

// Marks the key revoked at now by the actor (blank: "operator"); revocation is final.
Result<TrustStoreFile> RevokeTrustKey(const std::string& root, const TrustStoreFile& reloaded,
                                      std::string_view expected_updated_at, std::string_view key_id,
                                      std::string_view actor, base::Time now);

}  // namespace zar::plugins
