#include "hub/registry.h"

#include <algorithm>

#include "base/ids.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace zar::hub {

namespace {

constexpr std::chrono::milliseconds kDefaultLease{60000};
constexpr std::chrono::milliseconds kMinSweep{100};

// Encoded once and offered to every listener; the records hold only text and numbers.
template <class T>
std::string encodeEvent(const T& ev) {
  auto text = json::Encode(ev);
  return text ? std::move(*text) : std::string();
}

}  // namespace

void Notifier::Publish(const std::string& room, int64_t revision) {
  RevisionEvent ev;
  ev.Room = room;
  ev.Revision = revision;
  subs_.Offer(room, ev);
}

std::unique_ptr<PresenceRegistry> NewPresenceRegistry(std::chrono::milliseconds lease, PresenceRegistry::Clock now) {
  return std::make_unique<PresenceRegistry>(lease, std::move(now));
}

PresenceRegistry::PresenceRegistry(std::chrono::milliseconds lease, Clock now)
    : lease_(lease.count() <= 0 ? kDefaultLease : lease),
      sweep_interval_(std::max(lease_ / 6, kMinSweep)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      subs_(kQueueCapacity) {
  sweeper_ = std::jthread([this](std::stop_token stop) { sweepLoop(stop); });
}

PresenceRegistry::~PresenceRegistry() {
  sweeper_.request_stop();
  if (sweeper_.joinable()) sweeper_.join();
}

void PresenceRegistry::Heartbeat(const std::string& room, std::string_view person, std::string_view device,
                                 std::string_view display_name, std::string_view active_path) {
  presenceEntry e{std::string(person), std::string(device), std::string(base::TrimUnicodeSpace(display_name)),
                  std::string(base::TrimUnicodeSpace(active_path)), now_()};
  {
    std::unique_lock lock(mu_);
    rooms_[room][{e.personKey, e.deviceKey}] = std::move(e);
  }
  broadcast(room);
}

void PresenceRegistry::Leave(const std::string& room, std::string_view person, std::string_view device) {
  {
    std::unique_lock lock(mu_);
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return;
    if (it->second.erase({std::string(person), std::string(device)}) == 0) return;
    if (it->second.empty()) rooms_.erase(it);
  }
  broadcast(room);
}

PresenceList PresenceRegistry::Snapshot(const std::string& room) const {
  const TimePoint now = now_();
  std::shared_lock lock(mu_);
  auto it = rooms_.find(room);
  if (it == rooms_.end() || it->second.empty()) return std::nullopt;
  std::vector<PresenceParticipant> out;
  for (const auto& [key, e] : it->second) {
    if (now - e.lastSeen > lease_) continue;
    out.push_back({e.personKey, e.deviceKey, e.displayName, e.activePath});
  }
  return out;
}

void PresenceRegistry::broadcast(const std::string& room) {
  PresenceEvent ev;
  ev.Room = room;
  ev.Participants = Snapshot(room);
  subs_.Offer(room, ev);
}

void PresenceRegistry::sweepExpired() {
  const TimePoint now = now_();
  std::vector<std::string> changed;
  {
    std::unique_lock lock(mu_);
    for (auto it = rooms_.begin(); it != rooms_.end();) {
      const size_t before = it->second.size();
      std::erase_if(it->second, [&](const auto& kv) { return now - kv.second.lastSeen > lease_; });
      if (it->second.size() != before) changed.push_back(it->first);
      it = it->second.empty() ? rooms_.erase(it) : std::next(it);
    }
  }
  for (const auto& room : changed) broadcast(room);
}

void PresenceRegistry::sweepLoop(std::stop_token stop) {
  std::unique_lock lock(stop_mu_);
  while (!stop.stop_requested()) {
    if (stop_cv_.wait_for(lock, stop, sweep_interval_, [] { return false; })) break;
    if (stop.stop_requested()) break;
    lock.unlock();
    sweepExpired();
    lock.lock();
  }
}

Status validateLiveDocPath(std::string_view path) {
  path = base::TrimUnicodeSpace(path);
  if (path.empty()) return Fail("path required");
  if (path.front() == '/') return Fail("path must be relative");
  if (path.find("..") != std::string_view::npos) return Fail("path cannot contain ..");
  for (const std::string& seg : base::Split(path, "/")) {
    if (base::HasSuffix(seg, ".zevarizov")) return Fail("path cannot name .zevarizov");
  }
  return {};
}

Status LiveDocRegistry::Join(const std::string& room, const std::string& path, std::string_view person,
                             std::string_view device, uint64_t conn_id, std::shared_ptr<OutboundQueue> queue) {
  ZAR_CHECK(validateLiveDocPath(path));
  {
    std::unique_lock lock(mu_);
    rooms_[room][path][conn_id] = {Credentials{std::string(person), std::string(device)}, std::move(queue)};
  }
  LiveDocJoinEvent ev;
  ev.Room = room;
  ev.Path = path;
  ev.PersonKey = std::string(person);
  ev.DeviceKey = std::string(device);
  fanOut(room, path, encodeEvent(ev), conn_id);
  return {};
}

void LiveDocRegistry::LeavePath(const std::string& room, const std::string& path, std::string_view person,
                                std::string_view device, uint64_t conn_id) {
  {
    std::unique_lock lock(mu_);
    auto r = rooms_.find(room);
    if (r == rooms_.end()) return;
    auto s = r->second.find(path);
    if (s == r->second.end()) return;
    s->second.erase(conn_id);
    if (s->second.empty()) r->second.erase(s);
    if (r->second.empty()) rooms_.erase(r);
  }
  LiveDocLeaveEvent ev;
  ev.Room = room;
  ev.Path = path;
  ev.PersonKey = std::string(person);
  ev.DeviceKey = std::string(device);
  fanOut(room, path, encodeEvent(ev), conn_id);
}

void LiveDocRegistry::LeaveConnection(const std::string& room, std::string_view person, std::string_view device,
                                      uint64_t conn_id) {
  std::vector<std::string> paths;
  {
    std::shared_lock lock(mu_);
    auto r = rooms_.find(room);
    if (r == rooms_.end()) return;
    for (const auto& [path, session] : r->second) {
      if (session.contains(conn_id)) paths.push_back(path);
    }
  }
  for (const auto& path : paths) LeavePath(room, path, person, device, conn_id);
}

Status LiveDocRegistry::RelaySync(const std::string& room, const std::string& path, std::string_view person,
                                  std::string_view device, const std::string& payload, uint64_t conn_id) {
  ZAR_CHECK(validateLiveDocPath(path));
  // The length first, so an oversized payload is never decoded.
  if (payload.size() > kMaxPayload)
    return Fail(Sprintf("livedoc_sync payload exceeds %d bytes", static_cast<int64_t>(kMaxPayload)));
  if (payload.size() % 4 != 0 || !base::Base64Decode(payload)) return Fail("livedoc_sync payload must be base64");
  if (!hasListener(room, path, conn_id)) return Fail("join livedoc session before sync");
  LiveDocSyncEvent ev;
  ev.Room = room;
  ev.Path = path;
  ev.PersonKey = std::string(person);
  ev.DeviceKey = std::string(device);
  ev.Payload = payload;
  fanOut(room, path, encodeEvent(ev), conn_id);
  return {};
}

Status LiveDocRegistry::RelayCursor(const std::string& room, const std::string& path, std::string_view person,
                                    std::string_view device, int64_t anchor, int64_t head, uint64_t conn_id) {
  return relayCursor("livedoc_cursor", "join livedoc session before cursor", room, path, person, device, anchor, head,
                     conn_id);
}

Status LiveDocRegistry::RelaySelection(const std::string& room, const std::string& path, std::string_view person,
                                       std::string_view device, int64_t anchor, int64_t head, uint64_t conn_id) {
  return relayCursor("livedoc_selection", "join livedoc session before selection", room, path, person, device, anchor,
                     head, conn_id);
}

Status LiveDocRegistry::relayCursor(std::string_view type, std::string_view refusal, const std::string& room,
                                    const std::string& path, std::string_view person, std::string_view device,
                                    int64_t anchor, int64_t head, uint64_t conn_id) {
  ZAR_CHECK(validateLiveDocPath(path));
  if (!hasListener(room, path, conn_id)) return Fail(std::string(refusal));
  LiveDocCursorEvent ev;
  ev.Type = std::string(type);
  ev.Room = room;
  ev.Path = path;
  ev.PersonKey = std::string(person);
  ev.DeviceKey = std::string(device);
  ev.Anchor = anchor;
  ev.Head = head;
  fanOut(room, path, encodeEvent(ev), conn_id);
  return {};
}

bool LiveDocRegistry::hasListener(const std::string& room, const std::string& path, uint64_t conn_id) const {
  std::shared_lock lock(mu_);
  auto r = rooms_.find(room);
  if (r == rooms_.end()) return false;
  auto s = r->second.find(path);
  return s != r->second.end() && s->second.contains(conn_id);
}

void LiveDocRegistry::fanOut(const std::string& room, const std::string& path, const std::string& message,
                             uint64_t except) const {
  std::vector<std::shared_ptr<OutboundQueue>> targets;
  {
    std::shared_lock lock(mu_);
    auto r = rooms_.find(room);
    if (r == rooms_.end()) return;
    auto s = r->second.find(path);
    if (s == r->second.end()) return;
    for (const auto& [id, listener] : s->second) {
      if (id != except && listener.ch) targets.push_back(listener.ch);
    }
  }
  for (const auto& q : targets) (void)q->TrySend(message);
}

}  // namespace zar::hub
