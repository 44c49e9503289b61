// WebSocket connections (RFC 6455): the server side upgraded from an HTTP request (on
// Beast), and the client side dialled to a ws:// or wss:// URL. An upgraded WebSocket
// lives inside the handler that upgraded: when the handler returns the server closes
// the connection and every later call fails. On either side one thread may read while
// others write: writes (WriteText, Ping, Close) are serialized among themselves; Abort
// may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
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
  // The status code of the peer's close frame once one arrived (1005 when it carried
  // none); 0 before.
  uint16_t CloseCode() const;

 private:
  std::shared_ptr<State> state_;
};

// Answers the handshake in r and returns the connection. On failure the reply has
// been written: 400 (with the reason) for a malformed handshake, 403 for a refused
// origin, 500 when w cannot be taken over (not a server connection, or the
// response already started).
Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(ResponseWriter& w, Request& r, const UpgradeOptions& options = {});

struct DialOptions {
  // Sent with the handshake besides the client's own; Host, Upgrade, Connection and the
  // Sec-WebSocket- fields stay the client's.
  Header Headers;
  // The whole opening, from the name lookup to the server's 101 answer.
  std::chrono::milliseconds HandshakeTimeout{10000};
  // Largest incoming message in bytes, as for UpgradeOptions; 0 means 16 MiB.
  size_t ReadLimit = 0;
};

// Opens a client WebSocket to a ws:// or wss:// URL (wss through the TLS module, with
// the system's trust store and the URL's host name). No proxy, no subprotocol, no
// compression. A refused handshake fails with "websocket: bad handshake (status N)"
// and the answer's body when it is short text.
Result<std::unique_ptr<WebSocket>> DialWebSocket(const base::Context& ctx, std::string_view url,
                                                 const DialOptions& options = {});

}  // namespace zar::net
