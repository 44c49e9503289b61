// A few manifests of earlier revisions, kept by room and revision. A revision never
// changes once committed, so a manifest rebuilt for it stays true; the store keeps the
// ones its submissions made and rebuilt, which are the bases stale submissions name
// next. Safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/records.h"

namespace zar::hub {

class ManifestCache {
 public:
  using Entries = std::shared_ptr<const std::vector<ManifestEntry>>;

  // The manifest of the highest cached revision of the room at or below revision.
  std::optional<std::pair<int64_t, Entries>> Nearest(std::string_view room, int64_t revision) const;
  // Keeps the manifest of the room at revision, dropping the oldest kept one when full.
  void Put(std::string_view room, int64_t revision, Entries entries);

  static constexpr size_t kCapacity = 32;

 private:
  using Key = std::pair<std::string, int64_t>;
  mutable std::mutex mu_;
  std::map<Key, Entries> kept_;
  // Insertion order of kept_'s keys, oldest first; both hold the same keys.
  std::deque<Key> order_;
};

}  // namespace zar::hub
