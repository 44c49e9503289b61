// The seam between the HTTP connection (server.cpp) and the WebSocket layer
// (websocket.cpp): how an upgrade takes a connection over. Package-private; holds
// no Boost type so neither side's heavy headers leak into the other.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace zar::net::internal {

// One io_context and the thread running it, shared by a server's upgraded
// connections. Defined in websocket.cpp.
class IoRuntime;
std::shared_ptr<IoRuntime> NewIoRuntime();

struct Takeover {
  int fd = -1;           // the connection's socket; the connection closes it after the handler returns
  std::string buffered;  // bytes already read past the request
  std::shared_ptr<IoRuntime> runtime;
};

// Implemented by the server's response writer.
class Upgradable {
 public:
  // Takes the connection out of HTTP handling: no response will be written, the
  // HTTP time limits no longer apply, and the connection closes when the handler
  // returns. Fails when the response has started or the connection is taken.
  virtual Result<Takeover> TakeOver() = 0;

 protected:
  ~Upgradable() = default;
};

}  // namespace zar::net::internal
