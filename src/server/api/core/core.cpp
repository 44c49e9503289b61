#include "server/api/core/core.h"

#include "server/api/bind.h"

namespace zar::server::api::core {

const Family& Table() {
  static const Family family{.Id = RouteFamily::kServer, .Rows = {
    {"POST", "/api/v1/login", "handleLogin", {}},
    {"POST", "/api/v1/logout", "handleLogout", {}},
    {"GET", "/api/v1/events", "handleEvents", {Protect("read")}},
    {"GET", "/api/v1/events/ws", "handleEventsWebSocket", {Protect("read")}},
    {"GET", "/sync/dumb/v1/{id}", "handleSyncDumbWire", {}},
    {"PUT", "/sync/dumb/v1/{id}", "handleSyncDumbWire", {}, BodyLimit::kSyncWire},
  }, .Handlers = {
    {"handleLogin", OnServer<&Server::handleLogin>},
    {"handleLogout", OnServer<&Server::handleLogout>},
    {"handleEvents", OnEvents<&EventStreams::handleEvents>},
    {"handleEventsWebSocket", OnEvents<&EventStreams::handleEventsWebSocket>},
    {"handleSyncDumbWire", OnServer<&Server::handleSyncDumbWire>},
    {"handleUI", OnServer<&Server::handleUI>},
  },
  // Every pattern with a method is more specific, so the catch-all takes only what no
  // other route does.
  .Trailing = {{"", "/", "handleUI", {}}}};
  return family;
}

}  // namespace zar::server::api::core
