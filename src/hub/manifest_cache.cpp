#include "hub/manifest_cache.h"

namespace zar::hub {

std::optional<std::pair<int64_t, ManifestCache::Entries>> ManifestCache::Nearest(std::string_view room,
                                                                                 int64_t revision) const {
  std::lock_guard lock(mu_);
  auto it = kept_.upper_bound(Key(std::string(room), revision));
  if (it == kept_.begin()) return std::nullopt;
  --it;
  if (it->first.first != room) return std::nullopt;
  return std::make_pair(it->first.second, it->second);
}

void ManifestCache::Put(std::string_view room, int64_t revision, Entries entries) {
  std::lock_guard lock(mu_);
  Key key(std::string(room), revision);
  auto [it, added] = kept_.insert_or_assign(key, std::move(entries));
  if (!added) return;
  order_.push_back(std::move(key));
  if (order_.size() > kCapacity) {
    kept_.erase(order_.front());
    order_.pop_front();
  }
}

}  // namespace zar::hub
