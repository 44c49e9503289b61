// The files related to one file: similar by content, referenced from canvases and typed
// documents, or sharing one of its own tags. Behind no feature switch.
#pragma once

#include "base/error.h"
#include "server/api/family.h"

namespace zar::app {
class Engine;
}
namespace zar::server {
class Server;
}

namespace zar::server::api::project {

// The room's rows, in registration order, and its handler map.
const RowTable& RelatedRoutes();

// The related-files error answer: a path that escapes the project 400, else writeErr.
void writeVectorErr(net::ResponseWriter& w, const Error& err);

void handleRelated(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::project
