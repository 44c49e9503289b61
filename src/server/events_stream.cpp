#include "server/events_stream.h"

#include <thread>
#include <variant>
#include <vector>

#include "base/json_record.h"
#include "base/sync.h"
#include "net/sse.h"
#include "net/websocket.h"
#include "server/origin.h"
#include "server/server.h"

namespace zar::server {

namespace {

// One item of a stream's mailbox: an event ready to send, or word that the hub
// closed one of the subscriptions.
struct Item {
  std::string event;
  std::string json;
  bool closed = false;
};

using Mailbox = base::BoundedQueue<Item>;

// Moves one subscription's events into the stream's mailbox until ctx ends or the
// hub closes the subscription. Waiting on the mailbox keeps the subscription's own
// queue the place where a slow stream loses events, as the hub intends; what it lost
// is told as one "resync" naming the topic, after the events it did keep, so the
// client reloads what it shows instead of silently missing a change.
template <class T>
std::jthread forward(const base::Context& ctx, app::Subscription<T> sub, std::string_view name,
                     std::shared_ptr<Mailbox> box) {
  return std::jthread([ctx, events = sub.Events, name = std::string(name), box] {
    if (!events) return;
    const std::string resync = R"({"topic":)" + json::Encode(name).value_or("\"\"") + "}";
    while (true) {
      std::optional<T> v = events->Receive(ctx);
      if (!v) {
        if (!ctx.Done()) (void)box->Send(ctx, Item{.event = name, .json = {}, .closed = true});
        return;
      }
      auto text = json::Encode(*v);
      // A payload that cannot be encoded is skipped; the stream goes on.
      if (!text) continue;
      if (!box->Send(ctx, Item{.event = name, .json = std::move(*text)})) return;
      if (events->TakeMissed() > 0 && !box->Send(ctx, Item{.event = "resync", .json = resync})) return;
    }
  });
}

}  // namespace

EventStreams::EventStreams(const Server* server, EventSource* source, std::chrono::milliseconds ping_interval)
    : server_(server), source_(source), ping_(ping_interval.count() > 0 ? ping_interval : kEventPingInterval) {}

void EventStreams::streamEvents(const base::Context& ctx, const base::Context* end, const Sender& send) const {
  auto stream = base::WithCancel(ctx);
  base::DoneRegistration end_reg;
  if (end) end_reg = end->OnDone(stream.cancel);

  auto box = std::make_shared<Mailbox>(app::kSubscriberQueue);
  std::vector<std::function<void()>> cancels;
  std::vector<std::jthread> forwarders;
  auto take = [&](auto sub, std::string_view name) {
    cancels.push_back(sub.Cancel);
    forwarders.push_back(forward(stream.ctx, std::move(sub), name, box));
  };
  take(source_->Subscribe(), "index");
  take(source_->SubscribeTags(), "tags");
  take(source_->SubscribeScan(), "scan");
  take(source_->SubscribeMaps(), "maps");
  take(source_->SubscribeSync(), "sync");
  take(source_->SubscribeLiveDoc(), "livedoc");

  auto next_ping = base::Context::Clock::now() + ping_;
  while (!stream.ctx.Done()) {
    auto wait = base::WithDeadline(stream.ctx, next_ping);
    std::optional<Item> item = box->Receive(wait.ctx);
    wait.cancel();
    if (stream.ctx.Done()) break;
    if (!item) {
      if (base::Context::Clock::now() < next_ping) continue;
      next_ping += ping_;
      // A stream that fell far behind skips the ticks it missed.
      if (next_ping < base::Context::Clock::now()) next_ping = base::Context::Clock::now() + ping_;
      if (!send("ping", "{}")) break;
      continue;
    }
    if (item->closed) break;
    if (!send(item->event, item->json)) break;
  }

  stream.cancel();
  for (auto& cancel : cancels) {
    if (cancel) cancel();
  }
  box->Close();
  forwarders.clear();  // joins
}

std::function<void()> EventStreams::acquireLegacyEvent(std::string_view remote_addr) {
  std::string host = clientHost(remote_addr);
  std::lock_guard lock(legacy_mu_);
  int& n = legacy_[host];
  if (n >= kMaxLegacyStreamsPerHost) return {};
  ++n;
  return [this, host] {
    std::lock_guard lock(legacy_mu_);
    auto it = legacy_.find(host);
    if (it == legacy_.end()) return;
    if (--it->second <= 0) legacy_.erase(it);
  };
}

int EventStreams::legacyCount(const std::string& host) const {
  std::lock_guard lock(legacy_mu_);
  auto it = legacy_.find(host);
  return it == legacy_.end() ? 0 : it->second;
}

void EventStreams::handleEvents(net::ResponseWriter& w, net::Request& r) {
  auto release = acquireLegacyEvent(r.RemoteAddr);
  if (!release) {
    w.WriteHeader(204);
    return;
  }
  struct Releaser {
    std::function<void()> fn;
    ~Releaser() { fn(); }
  } releaser{std::move(release)};

  if (!w.CanFlush()) {
    net::HttpError(w, "streaming unsupported", 500);
    return;
  }
  // The stream lives until the client leaves or the server stops, so neither the
  // write limit nor the whole-request read limit may cut it.
  (void)w.SetReadDeadline(std::nullopt);
  if (!net::BeginEventStream(w)) {
    net::HttpError(w, "streaming unsupported", 500);
    return;
  }
  if (!net::WriteComment(w, "connected")) return;
  streamEvents(r.Context(), nullptr, [&w](std::string_view event, std::string_view data) {
    return static_cast<bool>(net::WriteEvent(w, event, data));
  });
}

void EventStreams::handleEventsWebSocket(net::ResponseWriter& w, net::Request& r) const {
  net::UpgradeOptions opts;
  opts.CheckOrigin = [this](const net::Request& req) { return server_->validOrigin(req); };
  opts.ReadLimit = kEventsReadLimit;
  auto ws = net::UpgradeWebSocket(w, r, opts);
  if (!ws) return;
  net::WebSocket& sock = **ws;

  auto peer = base::WithCancel(base::Context::Background());
  std::jthread reader([&sock, cancel = peer.cancel] {
    while (sock.Read()) {
    }
    cancel();
  });
  streamEvents(r.Context(), &peer.ctx, [&sock](std::string_view event, std::string_view data) {
    std::string msg;
    msg.reserve(data.size() + event.size() + 24);
    msg += R"({"event":)";
    msg += json::Encode(std::string(event)).value_or("\"\"");
    msg += R"(,"data":)";
    msg += data;
    msg += "}\n";
    return static_cast<bool>(sock.WriteText(msg, kEventsWriteTimeout));
  });
  // No closing handshake from this side: dropping the connection also ends the reader.
  sock.Abort();
  reader.join();
  peer.cancel();
}

}  // namespace zar::server
