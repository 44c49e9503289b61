#include "server/api/wopi/store.h"

#include "app/errors.h"
#include "base/hash.h"

namespace zar::server::api::wopi {

Status wopiSessionStore::put(wopiSessionBinding b) {
  std::lock_guard lock(mu_);
  const base::Time now = nowLocked();
  std::erase_if(sessions_, [&](const auto& kv) { return !(kv.second.session.ExpiresAt > now); });
  if (sessions_.size() >= kMaxBindings) return Fail(app::ErrEditingLeased);
  std::string id = b.session.ID;
  sessions_[std::move(id)] = std::move(b);
  return {};
}

std::optional<wopiSessionBinding> wopiSessionStore::get(std::string_view id, std::string_view token) const {
  if (id.empty() || id.size() > 64 || token.size() != app::kEditingTokenLen) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  const wopiSessionBinding& b = it->second;
  if (!(nowLocked() < b.session.ExpiresAt)) return std::nullopt;
  if (b.token.size() != app::kEditingTokenLen || !base::ConstantTimeEqual(b.token, token)) return std::nullopt;
  return b;
}

std::optional<wopiActions> wopiSessionStore::discoveryActions(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = discovery_.find(key);
  if (it == discovery_.end()) return std::nullopt;
  if (nowLocked().Sub(it->second.loadedAt) > kDiscoveryLifetime) {
    discovery_.erase(it);
    return std::nullopt;
  }
  return it->second.actions;
}

void wopiSessionStore::cacheDiscovery(const std::string& key, wopiActions actions) {
  std::lock_guard lock(mu_);
  discovery_[key] = wopiDiscoveryCache{nowLocked(), std::move(actions)};
}

void wopiSessionStore::setClockForTest(std::function<base::Time()> clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

}  // namespace zar::server::api::wopi
