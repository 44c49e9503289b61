#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "plugincontract/problem/problem.h"
#include "plugins/trust/trust_store.h"

namespace zar::plugins {
namespace trustops {
namespace {

using plugincontract::FailIssue;

constexpr size_t kMaxKeys = 256;
constexpr size_t kMaxDisplayNameBytes = 100;
constexpr size_t kMaxActorBytes = 256;

std::string actorOrOperator(std::string_view actor) {
  std::string_view a = base::TrimSpace(actor);
  return a.empty() ? std::string("operator") : std::string(a);
}

// The store's next version: the current second, or one second past the stored version
// when that is not earlier. Versions have whole-second resolution, so without the step
// two changes within one second (or after the clock went back) would leave one version,
// and a client holding the older store would pass the precondition of the newer one.
std::string nextVersion(std::string_view stored, base::Time now) {
  base::Time at = base::Time::FromUnix(now.Unix());
  if (auto prev = base::ParseRfc3339(base::TrimSpace(stored)); prev && prev->Unix() >= at.Unix()) {
    at = base::Time::FromUnix(prev->Unix() + 1);
  }
  return base::FormatRfc3339(at);
}

}  // namespace
}  // namespace trustops

using namespace trustops;

Result<TrustStoreFile> AddTrustKey(const std::string& root, const TrustStoreFile& reloaded,
                                   std::string_view expected_updated_at, const TrustKeyAddition& key,
                                   base::Time now) {
  const std::string key_id(base::TrimSpace(key.KeyID));
  const std::string display_name(base::TrimSpace(key.DisplayName));
  const std::string actor = actorOrOperator(key.Actor);
  if (!validTrustKeyID(key_id)) {
    return FailIssue("plugin.invalid_input", "key_id is required and must match ^[A-Za-z0-9._-]+$");
  }
  if (display_name.empty() || display_name.size() > kMaxDisplayNameBytes) {
    return FailIssue("plugin.invalid_input", "display_name must be 1..100 characters");
  }
  if (actor.size() > kMaxActorBytes) return FailIssue("plugin.invalid_input", "created_by must be 1..256 characters");
  std::vector<std::string> patterns = ZAR_TRY(normalizeAllowedPluginIDs(key.AllowedPluginIDs));
  std::string public_key = ZAR_TRY(normalizeTrustPublicKey(key.PublicKey));
  // Revoked keys count too: a revoked id stays taken, so revocation cannot be undone by
  // adding the id again.
  for (const TrustKey& k : reloaded.Keys) {
    if (k.KeyID == key_id) {
      return FailIssue("plugin.invalid_input", "trust-store key_id " + base::Quote(key_id) + " already exists");
    }
  }
  if (reloaded.Keys.size() >= kMaxKeys) {
    return FailIssue("plugin.limit_exceeded", "trust-store may contain at most 256 keys");
  }

  const std::string at = nextVersion(reloaded.UpdatedAt, now);
  TrustStoreFile next = cloneTrustStore(reloaded);
  next.Schema = std::string(kTrustStoreSchema);
  next.UpdatedAt = at;
  TrustKey added;
  added.KeyID = key_id;
  added.Algorithm = "Ed25519";
  added.PublicKey = std::move(public_key);
  added.DisplayName = display_name;
  added.AllowedPluginIDs = std::move(patterns);
  added.CreatedAt = at;
  added.CreatedBy = actor;
  next.Keys.push_back(std::move(added));

  ZAR_CHECK(saveTrustStoreCAS(root, base::TrimSpace(expected_updated_at), next));
  return next;
}

Result<TrustStoreFile> RevokeTrustKey(const std::string& root, const TrustStoreFile& reloaded,
                                      std::string_view expected_updated_at, std::string_view key_id,
                                      std::string_view actor, base::Time now) {
  const std::string id(base::TrimSpace(key_id));
  const std::string by = actorOrOperator(actor);
  if (!validTrustKeyID(id)) return FailIssue("plugin.invalid_input", "key_id is required");
  if (by.size() > kMaxActorBytes) return FailIssue("plugin.invalid_input", "revoked_by must be 1..256 characters");

  TrustStoreFile next = cloneTrustStore(reloaded);
  TrustKey* target = nullptr;
  for (TrustKey& k : next.Keys) {
    if (k.KeyID == id) {
      target = &k;
      break;
    }
  }
  if (target == nullptr) return FailIssue("plugin.not_found", "unknown trust-store key " + id);
  if (!target->RevokedAt.empty()) {
    return FailIssue("plugin.precondition_failed", "trust-store key " + base::Quote(id) + " is already revoked");
  }

  const std::string at = nextVersion(reloaded.UpdatedAt, now);
  next.UpdatedAt = at;
  target->RevokedAt = at;
  target->RevokedBy = by;

  ZAR_CHECK(saveTrustStoreCAS(root, base::TrimSpace(expected_updated_at), next));
  return next;
}

}  // namespace zar::plugins
