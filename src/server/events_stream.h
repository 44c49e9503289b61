// The live event stream of the workspace server: the engine's hub topics (index,
// tags, scan, maps, sync, live notes) fed to a browser as Server-Sent Events on
// GET /api/v1/events or as WebSocket messages on GET /api/v1/events/ws, with a ping
// every 15 s, and a "resync" {"topic": ...} where a topic's queue was full and lost
// events, so the client reloads. EventStreams is thread-safe: every request thread may
// stream at once; the per-host stream counts lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/events/events.h"
#include "base/context.h"
#include "net/http.h"

namespace zar::server {

class Server;

// The hub subscriptions a stream takes; the engine adapter supplies them.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual app::Subscription<app::IndexEvent> Subscribe() = 0;
  virtual app::Subscription<app::TagEvent> SubscribeTags() = 0;
  virtual app::Subscription<app::ScanStatus> SubscribeScan() = 0;
  virtual app::Subscription<app::MapStatus> SubscribeMaps() = 0;
  virtual app::Subscription<app::SyncProgress> SubscribeSync() = 0;
  virtual app::Subscription<app::LiveDocUIEvent> SubscribeLiveDoc() = 0;
};

// Open Server-Sent Event streams allowed per client host at once.
inline constexpr int kMaxLegacyStreamsPerHost = 2;
// The interval of the "ping" event.
inline constexpr std::chrono::milliseconds kEventPingInterval{15000};
// Largest WebSocket message a client may send.
inline constexpr size_t kEventsReadLimit = 1024;
// Time allowed for writing one WebSocket message.
inline constexpr std::chrono::milliseconds kEventsWriteTimeout{10000};

class EventStreams {
 public:
  // Gets an event name and its payload's compact JSON; false ends the stream.
  using Sender = std::function<bool(std::string_view event, std::string_view json)>;

  // server supplies the origin test of the WebSocket upgrade; both must outlive this.
  EventStreams(const Server* server, EventSource* source,
               std::chrono::milliseconds ping_interval = kEventPingInterval);
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // Subscribes to the six topics and hands every event (and a "ping" {} each
  // interval) to send until ctx or end ends, send gives false or the hub closes a
  // subscription. end may be null. Every subscription is cancelled on return.
  void streamEvents(const base::Context& ctx, const base::Context* end, const Sender& send) const;

  // GET /api/v1/events: 204 beyond two streams per host, else ": connected" and the
  // events; the stream lifts the server's write and whole-request read limits.
  void handleEvents(net::ResponseWriter& w, net::Request& r);
  // GET /api/v1/events/ws: the upgrade checks the Origin with validOrigin; messages
  // from the client are read and dropped (one over 1024 bytes ends the stream).
  void handleEventsWebSocket(net::ResponseWriter& w, net::Request& r) const;

  // A stream slot for the host of remote_addr: the release function, or an empty
  // function when the host already has two streams. Call the release once.
  std::function<void()> acquireLegacyEvent(std::string_view remote_addr);
  // Open Server-Sent Event streams of host now (tests).
  int legacyCount(const std::string& host) const;

 private:
  const Server* server_;
  EventSource* source_;
  std::chrono::milliseconds ping_;
  mutable std::mutex legacy_mu_;
  std::map<std::string, int> legacy_;  // guarded by legacy_mu_; no entry holds 0
};

}  // namespace zar::server
