#include "app/index/recent_writes.h"

namespace zar::app {

void RecentWrites::note(const std::string& canonical, Stamp stamp, Clock::time_point now) {
  expire(now);
  by_path_[canonical] = Entry{stamp, now};
  order_.emplace_back(now, canonical);
  expire(now);
}

bool RecentWrites::vouches(std::string_view canonical, const Stamp& stamp, Clock::time_point now) {
  expire(now);
  std::string key(canonical);
  if (auto it = by_path_.find(key); it != by_path_.end()) return it->second.stamp == stamp;
  if (stamp.present) return false;
  // Removing a folder removes what was below it: those paths vanish with it.
  while (true) {
    size_t slash = key.rfind('/');
    if (slash == std::string::npos) return false;
    key.resize(slash);
    if (auto it = by_path_.find(key); it != by_path_.end()) return !it->second.stamp.present;
  }
}

bool RecentWrites::notedPresent(std::string_view canonical) const {
  auto it = by_path_.find(std::string(canonical));
  return it != by_path_.end() && it->second.stamp.present;
}

void RecentWrites::expire(Clock::time_point now) {
  while (!order_.empty() && (now - order_.front().first > kKeep || by_path_.size() > kMaxPaths)) {
    auto& [at, path] = order_.front();
    if (auto it = by_path_.find(path); it != by_path_.end() && it->second.at == at) by_path_.erase(it);
    order_.pop_front();
  }
  // Paths noted again and again leave stale items behind; they go once they dominate.
  if (order_.size() > 2 * kMaxPaths) {
    std::deque<std::pair<Clock::time_point, std::string>> kept;
    for (auto& item : order_) {
      auto it = by_path_.find(item.second);
      if (it != by_path_.end() && it->second.at == item.first) kept.push_back(std::move(item));
    }
    order_ = std::move(kept);
  }
}

}  // namespace zar::app
