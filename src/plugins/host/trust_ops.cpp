// The host's trust-store operations: the key rules and the compare-and-swap save are the
// trust store's; the host serialises them and keeps the copy the records were built with.
#include <mutex>

#include "base/strings.h"
#include "base/timefmt.h"
#include "plugins/host/host.h"
#include "plugins/trust/trust_store.h"

namespace zar::plugins {

Result<TrustStoreFile> Host::PluginTrustAddKey(std::string_view expected_updated_at, std::string_view key_id,
                                               std::string_view public_key, std::string_view display_name,
                                               const std::vector<std::string>& allowed_plugin_ids,
                                               std::string_view actor) {
  base::MutexLock lock(mu);
  ZAR_CHECK(reloadTrustStore());
  TrustKeyAddition key{std::string(key_id), std::string(public_key), std::string(display_name), allowed_plugin_ids,
                       std::string(actor)};
  trustStore = ZAR_TRY(AddTrustKey(root, trustStore, base::TrimSpace(expected_updated_at), key, base::Time::Now()));
  return cloneTrustStore(trustStore);
}

Result<TrustStoreFile> Host::PluginTrustRevokeKey(std::string_view key_id, std::string_view actor,
                                                  std::string_view expected_updated_at) {
  base::MutexLock lock(mu);
  ZAR_CHECK(reloadTrustStore());
  trustStore = ZAR_TRY(
      RevokeTrustKey(root, trustStore, base::TrimSpace(expected_updated_at), key_id, actor, base::Time::Now()));
  return cloneTrustStore(trustStore);
}

}  // namespace zar::plugins
