#include "multiplayer/events.h"

#include <thread>

#include "base/strings.h"
#include "base/unicode.h"
#include "multiplayer/client.h"
#include "multiplayer/identity.h"
#include "net/url.h"

namespace zar::multiplayer {
namespace {

const char* const kNotConnected = "multiplayer: room events socket is not connected";

struct eventType {
  std::string Type;
  static constexpr auto JsonFields() { return json::Fields(json::Field("type", &eventType::Type)); }
};

struct revisionMessage {
  int64_t Revision = 0;
  static constexpr auto JsonFields() { return json::Fields(json::Field("revision", &revisionMessage::Revision)); }
};

struct joinAck {
  bool Ok = false;
  std::string PersonKey;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("ok", &joinAck::Ok), json::Field("personKey", &joinAck::PersonKey));
  }
};

// Decodes text into T and calls fn with it; a malformed record is skipped.
template <class T, class Fn>
void dispatch(const std::string& text, const Fn& fn) {
  if (!fn) return;
  T record;
  if (!json::Decode(text, record)) return;
  fn(record);
}

std::string replaceScheme(std::string_view url) {
  std::string out(url);
  if (out.size() >= 8 && base::EqualFoldAscii(std::string_view(out).substr(0, 8), "https://")) {
    return "wss://" + out.substr(8);
  }
  if (out.size() >= 7 && base::EqualFoldAscii(std::string_view(out).substr(0, 7), "http://")) {
    return "ws://" + out.substr(7);
  }
  return out;
}

}  // namespace

std::string roomEventsURL(std::string_view base_url, std::string_view room_id, int64_t after) {
  return replaceScheme(base_url) + "/hub/v1/rooms/" + net::PathSegmentEscape(room_id) +
         "/events?after=" + std::to_string(after);
}

Result<std::unique_ptr<RoomEventsSession>> Client::DialRoomEvents(const base::Context& ctx, std::string_view room_id,
                                                                  int64_t after) const {
  const std::string url = roomEventsURL(BaseURL, room_id, after);
  // The handshake is a GET of the path and query with no body: exactly what is signed.
  hubRequest r = ZAR_TRY(newRequest(
      "GET", "/hub/v1/rooms/" + net::PathSegmentEscape(room_id) + "/events?after=" + std::to_string(after), room_id));
  ZAR_CHECK(sign(ctx, r));
  net::DialOptions opts;
  for (const auto& [name, value] : r.req.Headers) opts.Headers.Add(name, value);
  opts.HandshakeTimeout = std::chrono::seconds(10);
  opts.ReadLimit = kMaxEventMessage;
  auto conn = ZAR_TRY(net::DialWebSocket(ctx, url, opts));
  return std::make_unique<RoomEventsSession>(std::move(conn));
}

RoomEventsSession::RoomEventsSession(std::unique_ptr<net::WebSocket> conn) : conn_(std::move(conn)) {}

RoomEventsSession::~RoomEventsSession() = default;

void RoomEventsSession::Close() {
  if (conn_) (void)conn_->Close(1000, {}, std::chrono::seconds(2));
}

Status RoomEventsSession::writeText(std::string_view text) {
  if (!conn_) return Fail(kNotConnected);
  std::lock_guard lock(writeMu);
  return conn_->WriteText(text);
}

Status RoomEventsSession::heartbeat(std::string_view display_name) {
  HeartbeatMessage msg;
  msg.DisplayName = std::string(base::TrimUnicodeSpace(display_name));
  return WriteJSON(msg);
}

Status RoomEventsSession::Run(const base::Context& ctx, std::string_view display_name, int64_t after,
                              const RoomEventsCallbacks& cb) {
  if (!conn_) return Fail(kNotConnected);
  ZAR_CHECK(heartbeat(display_name));
  if (cb.OnConnected) cb.OnConnected();

  auto child = base::WithCancel(ctx);
  const std::string name(display_name);
  std::jthread beats([this, name, child_ctx = child.ctx] {
    while (!child_ctx.WaitFor(heartbeat_every_)) {
      // A broken socket ends the reads too; Run reports that.
      if (!heartbeat(name)) return;
    }
  });
  // A read waiting on a quiet socket would not see the cancellation: closing the
  // socket ends it at once.
  base::DoneRegistration closer = ctx.OnDone([this] { conn_->Abort(); });
  auto finish = [&](Error err) -> Status {
    closer.Reset();
    child.cancel();
    beats.join();
    return Fail(std::move(err));
  };

  int64_t cursor = after;
  for (;;) {
    if (ctx.Done()) return finish(ctx.Err().error());
    auto text = conn_->Read();
    if (!text) {
      if (ctx.Done()) return finish(ctx.Err().error());
      return finish(text.error());
    }
    eventType kind;
    if (!json::Decode(*text, kind)) continue;
    if (kind.Type == "revision") {
      revisionMessage rev;
      if (!json::Decode(*text, rev) || rev.Revision <= cursor) continue;
      if (cb.OnRevision) cb.OnRevision(rev.Revision);
      cursor = rev.Revision;
    } else if (kind.Type == "livedoc_join") {
      if (!cb.OnLiveJoin) continue;
      joinAck ack;
      // The hub's answer to this device's own join, not somebody joining.
      if (!json::Decode(*text, ack) || ack.Ok) continue;
      dispatch<hub::LiveDocJoinEvent>(*text, cb.OnLiveJoin);
    } else if (kind.Type == "livedoc_sync") {
      dispatch<hub::LiveDocSyncEvent>(*text, cb.OnLiveSync);
    } else if (kind.Type == "livedoc_leave") {
      dispatch<hub::LiveDocLeaveEvent>(*text, cb.OnLiveLeave);
    } else if (kind.Type == "livedoc_cursor") {
      dispatch<hub::LiveDocCursorEvent>(*text, cb.OnLiveCursor);
    } else if (kind.Type == "livedoc_selection") {
      dispatch<hub::LiveDocSelectionEvent>(*text, cb.OnLiveSelection);
    }
  }
}

}  // namespace zar::multiplayer
