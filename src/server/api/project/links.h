// The link and reference routes: creating managed links and pointing one at a new
// target under a version check, resolving links and listing the links that point at a
// path or do not resolve, inbound and broken references, and repairing references
// inside one referring file at the version its caller saw.
#pragma once

#include "server/api/family.h"

namespace zar::app {
class Engine;
}
namespace zar::server {
class Server;
}

namespace zar::server::api::project {

// The room's rows, in registration order, and its handler map.
const RowTable& LinksRoutes();

void handleFSLink(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFSLinkRetarget(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleLinkResolve(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleLinkRefs(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleLinkCheck(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleInboundRefs(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleBrokenRefs(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleRefVersion(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleRepairRef(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleRepairRefs(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::project
