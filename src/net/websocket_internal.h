// Package-private: what a WebSocket is underneath. The server side (websocket.cpp, on
// Beast) and the client side (wsclient.cpp, framed by hand over the HTTP client's
// connection so that wss:// goes through the TLS module) both implement it; the public
// WebSocket forwards to it. Holds no Boost type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"
#include "net/websocket.h"

namespace zar::net {

struct WebSocket::State {
  virtual ~State() = default;
  virtual Result<std::string> Read(std::optional<Clock::duration> timeout) = 0;
  virtual bool LastWasBinary() const = 0;
  virtual Status WriteText(std::string_view text, std::optional<Clock::duration> timeout) = 0;
  virtual Status Ping(std::string_view payload, std::optional<Clock::duration> timeout) = 0;
  virtual Status Close(uint16_t code, std::string_view reason, std::optional<Clock::duration> timeout) = 0;
  virtual void Abort() = 0;
  virtual uint16_t CloseCode() const = 0;
  // Abort, then wait until no operation is in flight and release the transport.
  virtual void Shutdown() = 0;
};

}  // namespace zar::net
