// The project side of a room's event socket: announced revisions, the live-document
// relay and this device's heartbeats. One thread runs Run (every read and every
// callback, in arrival order); a heartbeat thread and any number of live-note threads
// write beside it through WriteJSON, whose lock lets one message at a time onto the
// socket. A session is dialled, run once, and closed by its owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "hub/wire.h"
#include "net/websocket.h"

namespace zar::multiplayer {

// The largest message read from the hub: far above its largest (a relayed sync of
// 65,536 characters, or a room's presence list).
inline constexpr size_t kMaxEventMessage = size_t{1} << 20;

struct HeartbeatMessage {
  std::string Type = "heartbeat";
  std::string DisplayName;
  std::string ActivePath;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("type", &HeartbeatMessage::Type),
                        json::Field("displayName", &HeartbeatMessage::DisplayName, json::OmitEmpty),
                        json::Field("activePath", &HeartbeatMessage::ActivePath, json::OmitEmpty));
  }
};

// What Run passes on; any of them may be left unset.
struct RoomEventsCallbacks {
  std::function<void(int64_t revision)> OnRevision;
  std::function<void()> OnConnected;
  std::function<void(const hub::LiveDocSyncEvent&)> OnLiveSync;
  std::function<void(const hub::LiveDocJoinEvent&)> OnLiveJoin;
  std::function<void(const hub::LiveDocLeaveEvent&)> OnLiveLeave;
  std::function<void(const hub::LiveDocCursorEvent&)> OnLiveCursor;
  std::function<void(const hub::LiveDocSelectionEvent&)> OnLiveSelection;
};

class RoomEventsSession {
 public:
  explicit RoomEventsSession(std::unique_ptr<net::WebSocket> conn);
  ~RoomEventsSession();
  RoomEventsSession(const RoomEventsSession&) = delete;
  RoomEventsSession& operator=(const RoomEventsSession&) = delete;

  // Sends a heartbeat, calls OnConnected, then dispatches messages until the socket
  // fails or ctx ends; always returns an error. Cancelling ctx closes the socket at
  // once, so a waiting read ends with it. Revisions at or below after are not passed on.
  Status Run(const base::Context& ctx, std::string_view display_name, int64_t after,
             const RoomEventsCallbacks& callbacks);
  // One record as one JSON text message.
  template <class T>
  Status WriteJSON(const T& message) {
    auto text = ZAR_TRY(json::Encode(message));
    text.push_back('\n');
    return writeText(text);
  }
  // Closes the socket (the session's owner does, after Run returned).
  void Close();
  // How often heartbeats go out after the first; for tests.
  void setHeartbeatIntervalForTest(std::chrono::milliseconds every) { heartbeat_every_ = every; }

 private:
  Status writeText(std::string_view text);
  Status heartbeat(std::string_view display_name);

  std::unique_ptr<net::WebSocket> conn_;  // null: not connected
  std::mutex writeMu;                     // held for every write
  std::chrono::milliseconds heartbeat_every_{15000};
};

// The socket URL of a room: the hub URL with https:// as wss:// and http:// as ws://,
// then the events route with the cursor.
std::string roomEventsURL(std::string_view base_url, std::string_view room_id, int64_t after);

}  // namespace zar::multiplayer
