// The hub's in-memory room traffic: the three registries that carry the announcements
// of a room's event socket (`wire.h`) between connections: the
// Notifier (new revisions), the PresenceRegistry (who is in a room, kept alive by
// heartbeats) and the LiveDocRegistry (which connections have which document open).
// Nothing here is stored; a restart empties them. Every registry is safe to share
// between threads: each has one reader-writer lock, never held while offering to a
// queue, taking another lock or calling the store, and no offer ever blocks: a full
// queue misses the event, for that subscriber only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "hub/sign.h"
#include "hub/wire.h"

namespace zar::hub {

// A subscription: the queue to read, and the cancel that removes it from the registry
// and then closes it. Cancelling twice is harmless.
template <class T>
struct Subscription {
  std::shared_ptr<base::BoundedQueue<T>> Queue;
  std::function<void()> Cancel;
};

// The subscriber sets of one kind of event per room; the base of Notifier and of the
// presence broadcast.
template <class T>
class roomSubscribers {
 public:
  explicit roomSubscribers(size_t capacity) : capacity_(capacity) {}

  Subscription<T> Subscribe(const std::string& room) {
    auto q = std::make_shared<base::BoundedQueue<T>>(capacity_);
    {
      std::unique_lock lock(mu_);
      rooms_[room].insert(q);
    }
    // The queue is closed only after it left the set under the write lock, so an offer
    // never meets a closed queue.
    auto cancel = [this, room, weak = std::weak_ptr(q)] {
      auto queue = weak.lock();
      if (!queue) return;
      {
        std::unique_lock lock(mu_);
        auto it = rooms_.find(room);
        if (it != rooms_.end()) {
          it->second.erase(queue);
          if (it->second.empty()) rooms_.erase(it);
        }
      }
      queue->Close();
    };
    return {std::move(q), std::move(cancel)};
  }

  // Offers ev to every queue of the room without waiting.
  void Offer(const std::string& room, const T& ev) {
    std::shared_lock lock(mu_);
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return;
    for (const auto& q : it->second) (void)q->TrySend(ev);
  }

 private:
  const size_t capacity_;
  std::shared_mutex mu_;
  // A room's set is dropped when it becomes empty.
  std::map<std::string, std::set<std::shared_ptr<base::BoundedQueue<T>>>> rooms_;
};

// New revisions, announced to the room's event sockets. Subscriptions must be cancelled
// before the notifier is destroyed.
class Notifier {
 public:
  static constexpr size_t kQueueCapacity = 8;

  Notifier() : subs_(kQueueCapacity) {}
  // A queue of the room's revision announcements.
  Subscription<RevisionEvent> Subscribe(const std::string& room) { return subs_.Subscribe(room); }
  // Offers the revision to every subscriber of the room; a full queue misses it.
  void Publish(const std::string& room, int64_t revision);

 private:
  roomSubscribers<RevisionEvent> subs_;
};

// Who is present in each room: one entry per (person, device), alive for the lease
// after its last heartbeat. Every change broadcasts the room's whole list to every
// subscriber of the room. A sweep task owned by the registry removes expired entries.
class PresenceRegistry {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;
  static constexpr size_t kQueueCapacity = 4;

  // now reads the time entries age by (the steady clock when unset); the sweep task
  // waits on the steady clock. Starts the sweep task. Use NewPresenceRegistry.
  PresenceRegistry(std::chrono::milliseconds lease, Clock now);
  // Stops and joins the sweep task. Subscriptions must be cancelled first.
  ~PresenceRegistry();
  PresenceRegistry(const PresenceRegistry&) = delete;
  PresenceRegistry& operator=(const PresenceRegistry&) = delete;

  std::chrono::milliseconds Lease() const { return lease_; }
  std::chrono::milliseconds SweepInterval() const { return sweep_interval_; }

  // Replaces the device's entry (names trimmed, last seen now), then broadcasts.
  void Heartbeat(const std::string& room, std::string_view person, std::string_view device,
                 std::string_view display_name, std::string_view active_path);
  // Removes the device's entry, broadcasting only when there was one.
  void Leave(const std::string& room, std::string_view person, std::string_view device);
  // The room's entries not older than the lease, in no particular order.
  PresenceList Snapshot(const std::string& room) const;
  Subscription<PresenceEvent> Subscribe(const std::string& room) { return subs_.Subscribe(room); }

  // Removes in every room the entries older than the lease, then broadcasts to each
  // room that lost one. The sweep task runs it once per sweep interval.
  void sweepExpired();

 private:
  struct presenceEntry {
    std::string personKey, deviceKey, displayName, activePath;
    TimePoint lastSeen;
  };
  using entryKey = std::pair<std::string, std::string>;  // person, device

  void broadcast(const std::string& room);
  void sweepLoop(std::stop_token stop);

  const std::chrono::milliseconds lease_;
  const std::chrono::milliseconds sweep_interval_;
  const Clock now_;
  mutable std::shared_mutex mu_;
  // A room's map exists only while it holds an entry.
  std::map<std::string, std::map<entryKey, presenceEntry>> rooms_;
  roomSubscribers<PresenceEvent> subs_;
  std::mutex stop_mu_;
  std::condition_variable_any stop_cv_;
  std::jthread sweeper_;  // last: runs over everything above
};

// The registry of a hub: a lease of 0 or less means 60 s; the sweep interval is a sixth
// of the lease, at least 100 ms.
std::unique_ptr<PresenceRegistry> NewPresenceRegistry(std::chrono::milliseconds lease,
                                                      PresenceRegistry::Clock now = {});

// A connection's queue of outgoing socket messages, each one JSON text.
using OutboundQueue = base::BoundedQueue<std::string>;

// The connections joined to each document of each room, and the relay of their
// live-document traffic. Listeners are chosen by connection, not by identity: another
// connection of the same device receives the events too.
class LiveDocRegistry {
 public:
  static constexpr size_t kMaxPayload = 65536;

  // Adds (or replaces) the connection's listener of the path, then tells the path's
  // other connections.
  Status Join(const std::string& room, const std::string& path, std::string_view person, std::string_view device,
              uint64_t conn_id, std::shared_ptr<OutboundQueue> queue);
  // Removes the connection's listener and tells the connections still joined; the
  // event goes out whenever the path had a session, joined by this connection or not.
  void LeavePath(const std::string& room, const std::string& path, std::string_view person, std::string_view device,
                 uint64_t conn_id);
  // LeavePath for every path of the room the connection is joined to.
  void LeaveConnection(const std::string& room, std::string_view person, std::string_view device, uint64_t conn_id);
  // Relays a sync payload (standard base64, at most kMaxPayload characters) unchanged.
  Status RelaySync(const std::string& room, const std::string& path, std::string_view person, std::string_view device,
                   const std::string& payload, uint64_t conn_id);
  Status RelayCursor(const std::string& room, const std::string& path, std::string_view person, std::string_view device,
                     int64_t anchor, int64_t head, uint64_t conn_id);
  Status RelaySelection(const std::string& room, const std::string& path, std::string_view person,
                        std::string_view device, int64_t anchor, int64_t head, uint64_t conn_id);
  bool hasListener(const std::string& room, const std::string& path, uint64_t conn_id) const;

 private:
  struct livedocListener {
    Credentials creds;
    std::shared_ptr<OutboundQueue> ch;
  };
  // connection id -> listener; a session exists only while it has one.
  using liveDocSession = std::map<uint64_t, livedocListener>;

  // Offers message to every listener of the path but except.
  void fanOut(const std::string& room, const std::string& path, const std::string& message, uint64_t except) const;
  Status relayCursor(std::string_view type, std::string_view refusal, const std::string& room, const std::string& path,
                     std::string_view person, std::string_view device, int64_t anchor, int64_t head, uint64_t conn_id);

  mutable std::shared_mutex mu_;
  // A room entry exists only while it has a session.
  std::map<std::string, std::map<std::string, liveDocSession>> rooms_;
};

// Refuses a document path that is blank, absolute, holds "..", or names the project's
// configuration folder in any segment; checked on the trimmed text.
Status validateLiveDocPath(std::string_view path);

}  // namespace zar::hub
