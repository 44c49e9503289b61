// WebSocket connections upgraded from an HTTP request (RFC 6455, on Beast). A
// WebSocket lives inside the handler that upgraded: when the handler returns the
// server closes the connection and every later call fails. One thread may read
// while others write: writes (WriteText, Ping, Close) are serialized among
// themselves; Abort may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace zar::net {

inline const Sentinel ErrWebSocketClosed{"websocket: connection closed"};

struct UpgradeOptions {
  // Whether the handshake's Origin is acceptable. Unset: a missing Origin, or one
  // whose host equals the request's Host, is accepted.
  std::function<bool(const Request&)> CheckOrigin;
  // Largest incoming message in bytes; a longer one fails Read and closes the
  // connection (close code 1009). 0 keeps the library's default of 16 MiB.
  size_t ReadLimit = 0;
  // Time allowed for the handshake reply.
  std::chrono::milliseconds HandshakeTimeout{10000};
};

class WebSocket {
 public:
  struct State;
  explicit WebSocket(std::shared_ptr<State> state);
  // Abort(), then waits until no operation of this socket is in flight.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next whole message (text or binary; pings are answered on the way). Fails
  // with ErrWebSocketClosed once the peer closed, ErrTimeout after timeout (which
  // also aborts the connection), or the transport's error.
  Result<std::string> Read(std::optional<Clock::duration> timeout = std::nullopt);
  // True when the last message Read returned was binary.
  bool LastWasBinary() const;
  // Sends one text message. On timeout the connection is aborted.
  Status WriteText(std::string_view text, std::optional<Clock::duration> timeout = std::nullopt);
  // Sends a ping with an optional payload of up to 125 bytes.
  Status Ping(std::string_view payload = {}, std::optional<Clock::duration> timeout = std::nullopt);
  // Sends a close frame with code and reason and waits (up to timeout) for the peer's.
  Status Close(uint16_t code = 1000, std::string_view reason = {},
               std::optional<Clock::duration> timeout = std::chrono::seconds(5));
  // Drops the connection without a closing handshake; operations in flight fail.
  void Abort();

 private:
  std::shared_ptr<State> state_;
};

// Answers the handshake in r and returns the connection. On failure the reply has
// been written: 400 (with the reason) for a malformed handshake, 403 for a refused
// origin, 500 when w cannot be taken over (not a server connection, or the
// response already started).
Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(ResponseWriter& w, Request& r, const UpgradeOptions& options = {});

}  // namespace zar::net
