#include "server/api/project/binary_progress.h"

#include <utility>

#include "server/respond.h"
#include "server/session.h"

namespace zar::server::api::project {

std::string binaryProgressOwner(const net::Request& r) {
  auto id = identityFrom(r);
  if (!id) return "local";
  std::string key = id->Name;
  key.push_back('\0');
  key += id->FP;
  return key;
}

binaryProgressStore::binaryProgressStore(std::function<Clock::time_point()> now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

std::pair<binaryProgressStore::Tracker, int> binaryProgressStore::begin(const net::Request& r, int64_t declared) {
  std::string id = r.Headers.Get("X-Zar-Binary-Operation");
  if (id.empty()) return {Tracker{}, 0};
  if (!isOperationID(id)) return {Tracker{}, 400};
  std::string owner = binaryProgressOwner(r);
  {
    std::lock_guard lock(mu_);
    Clock::time_point now = now_();
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.expires < now; });
    if (entries_.contains(id)) return {Tracker{}, 409};
    if (entries_.size() >= kBinaryProgressEntries) return {Tracker{}, 429};
    entries_[id] = entry{std::move(owner), binaryProgressStatus{id, "receiving", 0, declared < 0 ? -1 : declared, {}},
                         now + kBinaryProgressTTL};
  }
  Tracker t;
  t.update = [this, id](const app::BinaryProgress& p) { update(id, p); };
  t.finish = [this, id](std::string_view public_error) { finish(id, public_error); };
  return {std::move(t), 0};
}

void binaryProgressStore::update(const std::string& id, const app::BinaryProgress& p) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.status.Phase = p.Phase;
  it->second.status.Received = p.Received;
  if (p.Total > 0) it->second.status.Total = p.Total;
  it->second.expires = now_() + kBinaryProgressTTL;
}

void binaryProgressStore::finish(const std::string& id, std::string_view public_error) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.status.Phase = public_error.empty() ? "complete" : "error";
  it->second.status.Error = std::string(public_error);
  it->second.expires = now_() + kBinaryProgressTTL;
}

std::optional<binaryProgressStatus> binaryProgressStore::lookup(std::string_view id, std::string_view owner) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  // Another caller's operation looks exactly like a missing one.
  if (it == entries_.end() || it->second.owner != owner || it->second.expires < now_()) return std::nullopt;
  return it->second.status;
}

}  // namespace zar::server::api::project
