#include "hub/events.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>
#include <thread>

#include "base/strings.h"
#include "base/unicode.h"
#include "hub/server.h"
#include "net/websocket.h"

namespace zar::hub {

namespace {

// A member as trimmed text: absent and not-a-string are told apart by the caller's texts.
Result<std::string> trimmedString(const json::Value& message, std::string_view key, std::string_view absent,
                                  std::string_view not_string) {
  const json::Value* v = message.Get(key);
  if (v == nullptr) return Fail(Error(std::string(absent)));
  if (!v->IsString()) return Fail(Error(std::string(not_string)));
  return std::string(base::TrimSpace(v->AsString()));
}

Result<int64_t> optionalInteger(const json::Value& message, std::string_view key, std::string_view refusal) {
  const json::Value* v = message.Get(key);
  if (v == nullptr) return int64_t{0};
  auto n = v->AsInt64();
  if (!n) return Fail(Error(std::string(refusal)));
  return *n;
}

}  // namespace

Result<std::string> parseEventType(const json::Value& message) {
  return trimmedString(message, "type", "event type required", "invalid event type");
}

Result<std::string> parseLiveDocPath(const json::Value& message) {
  return trimmedString(message, "path", "path required", "invalid path");
}

Result<AnchorHead> parseAnchorHead(const json::Value& message) {
  AnchorHead out;
  out.Anchor = ZAR_TRY(optionalInteger(message, "anchor", "invalid anchor"));
  out.Head = ZAR_TRY(optionalInteger(message, "head", "invalid head"));
  return out;
}

}  // namespace zar::hub

// ---- The room event socket -------------------------------------------------------

namespace zar::hub {

namespace {

using namespace std::chrono_literals;

// Above the largest message a device sends on purpose: a sync with a 65,536-character
// payload, its path and the object around them.
constexpr size_t kEventReadLimit = 73728;
// Devices heartbeat every 15 s; four missed in a row means the device is gone.
constexpr auto kEventReadIdle = 60s;
constexpr auto kEventPingEvery = 30s;
constexpr auto kEventPingDeadline = 5s;
constexpr size_t kOutboundCapacity = 16;

std::atomic<uint64_t> nextEventConnID{0};

// Wakes the writer loop: any of its queues got something, the reader ended, or the
// connection's context did.
struct writerWake {
  std::mutex mu;
  std::condition_variable cv;
  bool rung = false;
  void ring() {
    {
      std::lock_guard l(mu);
      rung = true;
    }
    cv.notify_one();
  }
};

template <class T>
std::string encoded(const T& v) {
  auto text = json::Encode(v);
  return text ? *text : std::string("{\"error\":\"cannot encode message\"}");
}

std::string errorMessage(std::string_view text) { return encoded(ErrorBody{std::string(text)}); }

// A member that is a JSON string, else empty (absent and not-a-string alike).
std::string optionalText(const json::Value& msg, std::string_view key) {
  const json::Value* v = msg.Get(key);
  return v && v->IsString() ? std::string(v->AsString()) : std::string();
}

}  // namespace

struct Server::eventConn {
  std::string room;
  Credentials who;
  uint64_t id = 0;
  base::Context ctx;
  std::shared_ptr<OutboundQueue> out;
  // One message through the write lock, after the device is checked to still be a member.
  std::function<zar::Status(const std::string&)> send;
  // An answer: its own failure ends nothing here (the writer loop sees a broken socket).
  void answer(const std::string& message) const { (void)send(message); }
  void answerError(std::string_view text) const { answer(errorMessage(text)); }
};

void Server::runRoomEvents(net::ResponseWriter& w, net::Request& r, const std::string& room, const Credentials& who) {
  // Everything the replay sends is read, and the subscriptions made, before the
  // handshake is answered: once the device has its socket nothing announced is missed
  // (the cursor drops what the replay already covered), and the presence list it opens
  // with is the one later broadcasts change.
  auto wake = std::make_shared<writerWake>();
  auto revs = notify_.Subscribe(room);
  auto pres = presence_->Subscribe(room);
  struct unsubscribe {
    Subscription<RevisionEvent>& revs;
    Subscription<PresenceEvent>& pres;
    ~unsubscribe() {
      revs.Cancel();
      pres.Cancel();
    }
  } unsubscribed{revs, pres};
  revs.Queue->SetWaker([wake] { wake->ring(); });
  pres.Queue->SetWaker([wake] { wake->ring(); });

  std::optional<std::string> refusal;
  int64_t after = 0;
  const std::string raw_after = r.Query().Get("after");
  if (std::string_view t = base::TrimUnicodeSpace(raw_after); !t.empty()) {
    auto n = leadingInt(t);
    if (n) {
      after = *n;
    } else {
      refusal = "invalid after revision";
    }
  }
  auto cancelable = base::WithCancel(r.Context());
  const base::Context& ctx = cancelable.ctx;
  std::vector<Revision> replay;
  PresenceList present;
  if (!refusal) {
    auto revisions = store_->ListRevisions(ctx, room, after);
    if (revisions) {
      replay = std::move(*revisions);
      present = presence_->Snapshot(room);
    } else {
      refusal = revisions.error().Message();
    }
  }

  net::UpgradeOptions uo;
  uo.CheckOrigin = [](const net::Request&) { return true; };
  uo.ReadLimit = kEventReadLimit;
  auto upgraded = net::UpgradeWebSocket(w, r, uo);
  if (!upgraded) return;
  std::shared_ptr<net::WebSocket> ws = std::move(*upgraded);
  if (refusal) {
    (void)ws->WriteText(errorMessage(*refusal), 5s);
    (void)ws->Close(1000, {}, 2s);
    return;
  }

  // The replay: no other writer exists yet, so no write lock.
  int64_t cursor = after;
  for (const Revision& rev : replay) {
    if (!ws->WriteText(encoded(RevisionEvent{"revision", room, rev.Number}))) return;
    cursor = rev.Number;
  }
  if (present && !present->empty()) {
    if (!ws->WriteText(encoded(PresenceEvent{"presence", room, std::move(present)}))) return;
  }

  auto ec = std::make_shared<eventConn>();
  ec->room = room;
  ec->who = who;
  ec->id = nextEventConnID.fetch_add(1) + 1;
  ec->ctx = ctx;
  ec->out = std::make_shared<OutboundQueue>(kOutboundCapacity);
  {
    std::lock_guard l(sockets_mu_);
    sockets_[ec->id] = cancelable.cancel;
  }
  struct unregister {
    Server& s;
    uint64_t id;
    ~unregister() {
      std::lock_guard l(s.sockets_mu_);
      s.sockets_.erase(id);
    }
  } unregistered{*this, ec->id};
  auto write_mu = std::make_shared<std::mutex>();
  ec->send = [this, ws, write_mu, ec_room = room, who, ctx](const std::string& message) -> zar::Status {
    std::lock_guard lock(*write_mu);
    ZAR_CHECK(store_->AuthorizeRead(ctx, ec_room, who.PersonKey, who.DeviceKey));
    return ws->WriteText(message);
  };

  std::atomic<bool> reader_done{false};
  ec->out->SetWaker([wake] { wake->ring(); });
  std::jthread reader([this, ec, ws, wake, &reader_done] {
    readEvents(*ec, *ws);
    livedoc_.LeaveConnection(ec->room, ec->who.PersonKey, ec->who.DeviceKey, ec->id);
    presence_->Leave(ec->room, ec->who.PersonKey, ec->who.DeviceKey);
    reader_done = true;
    wake->ring();
  });

  base::DoneRegistration on_done = ctx.OnDone([wake] { wake->ring(); });
  auto next_ping = std::chrono::steady_clock::now() + kEventPingEvery;

  for (;;) {
    if (ctx.Done() || reader_done) break;
    if (std::chrono::steady_clock::now() >= next_ping) {
      if (!ws->Ping("ping", kEventPingDeadline)) break;
      next_ping = std::chrono::steady_clock::now() + kEventPingEvery;
    }
    bool any = false;
    if (auto ev = revs.Queue->TryReceive()) {
      any = true;
      if (ev->Revision > cursor) {
        if (!ec->send(encoded(*ev))) break;
        cursor = ev->Revision;
      }
    } else if (revs.Queue->Closed()) {
      break;
    }
    if (auto ev = pres.Queue->TryReceive()) {
      any = true;
      if (!ec->send(encoded(*ev))) break;
    } else if (pres.Queue->Closed()) {
      break;
    }
    if (auto msg = ec->out->TryReceive()) {
      any = true;
      if (!ec->send(*msg)) break;
    } else if (ec->out->Closed()) {
      break;
    }
    if (any) continue;
    std::unique_lock l(wake->mu);
    wake->cv.wait_until(l, next_ping, [&] { return wake->rung; });
    wake->rung = false;
  }

  on_done.Reset();
  revs.Cancel();
  pres.Cancel();
  cancelable.cancel();
  if (reader_done) {
    ws->Abort();
  } else {
    (void)ws->Close(1000, {}, 2s);
    ws->Abort();
  }
  reader.join();
}

void Server::EndEventSockets() {
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard l(sockets_mu_);
    for (const auto& [id, cancel] : sockets_) cancels.push_back(cancel);
  }
  for (const auto& cancel : cancels) cancel();
}

void Server::readEvents(eventConn& ec, net::WebSocket& ws) {
  for (;;) {
    auto text = ws.Read(kEventReadIdle);
    if (!text) return;
    auto msg = json::Parse(*text);
    if (!msg || !msg->IsObject()) return;
    if (!store_->AuthorizeRead(ec.ctx, ec.room, ec.who.PersonKey, ec.who.DeviceKey)) return;
    auto type = parseEventType(*msg);
    if (!type) {
      ec.answerError(type.error().Message());
      continue;
    }
    if (*type == "heartbeat") {
      handleHeartbeat(ec, *msg);
    } else if (*type == "livedoc_join") {
      handleLiveDocJoin(ec, *msg);
    } else if (*type == "livedoc_leave") {
      handleLiveDocLeave(ec, *msg);
    } else if (*type == "livedoc_sync") {
      handleLiveDocSync(ec, *msg);
    } else if (*type == "livedoc_cursor") {
      handleLiveDocCursor(ec, *msg);
    } else if (*type == "livedoc_selection") {
      handleLiveDocSelection(ec, *msg);
    }
  }
}

void Server::handleHeartbeat(eventConn& ec, const json::Value& msg) {
  const std::string display_name = optionalText(msg, "displayName");
  const std::string active_path = optionalText(msg, "activePath");
  if (!store_->AuthorizeRead(ec.ctx, ec.room, ec.who.PersonKey, ec.who.DeviceKey)) {
    return ec.answerError(ErrNotMember.Text());
  }
  presence_->Heartbeat(ec.room, ec.who.PersonKey, ec.who.DeviceKey, display_name, active_path);
}

void Server::handleLiveDocJoin(eventConn& ec, const json::Value& msg) {
  if (!store_->AuthorizeRead(ec.ctx, ec.room, ec.who.PersonKey, ec.who.DeviceKey)) {
    return ec.answerError(ErrNotMember.Text());
  }
  auto path = parseLiveDocPath(msg);
  if (!path) return ec.answerError(path.error().Message());
  if (auto st = livedoc_.Join(ec.room, *path, ec.who.PersonKey, ec.who.DeviceKey, ec.id, ec.out); !st) {
    return ec.answerError(st.error().Message());
  }
  ec.answer(encoded(LiveDocJoinAck{"livedoc_join", ec.room, *path, true}));
}

void Server::handleLiveDocLeave(eventConn& ec, const json::Value& msg) {
  auto path = parseLiveDocPath(msg);
  if (!path) return;
  livedoc_.LeavePath(ec.room, *path, ec.who.PersonKey, ec.who.DeviceKey, ec.id);
}

void Server::handleLiveDocSync(eventConn& ec, const json::Value& msg) {
  if (auto st = store_->AuthorizeWrite(ec.ctx, ec.room, ec.who.PersonKey, ec.who.DeviceKey); !st) {
    return ec.answerError(authErrorMessage(st.error()));
  }
  auto path = parseLiveDocPath(msg);
  if (!path) return ec.answerError(path.error().Message());
  const json::Value* payload = msg.Get("payload");
  if (payload == nullptr) return ec.answerError("payload required");
  if (!payload->IsString()) return ec.answerError("invalid payload");
  if (auto st = livedoc_.RelaySync(ec.room, *path, ec.who.PersonKey, ec.who.DeviceKey, std::string(payload->AsString()),
                                   ec.id);
      !st) {
    return ec.answerError(st.error().Message());
  }
}

void Server::handleLiveDocCursor(eventConn& ec, const json::Value& msg) {
  auto path = parseLiveDocPath(msg);
  if (!path) return ec.answerError(path.error().Message());
  auto ah = parseAnchorHead(msg);
  if (!ah) return ec.answerError(ah.error().Message());
  if (auto st = livedoc_.RelayCursor(ec.room, *path, ec.who.PersonKey, ec.who.DeviceKey, ah->Anchor, ah->Head, ec.id);
      !st) {
    return ec.answerError(st.error().Message());
  }
}

void Server::handleLiveDocSelection(eventConn& ec, const json::Value& msg) {
  auto path = parseLiveDocPath(msg);
  if (!path) return ec.answerError(path.error().Message());
  auto ah = parseAnchorHead(msg);
  if (!ah) return ec.answerError(ah.error().Message());
  if (auto st =
          livedoc_.RelaySelection(ec.room, *path, ec.who.PersonKey, ec.who.DeviceKey, ah->Anchor, ah->Head, ec.id);
      !st) {
    return ec.answerError(st.error().Message());
  }
}

}  // namespace zar::hub
