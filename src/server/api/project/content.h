// The content routes: a bounded window of a file's bytes (whole audio and video files
// with byte ranges and conditional requests), saving edited bytes under a version
// check, and a file's index record.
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
const RowTable& ContentRoutes();

void handleContent(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleSaveContent(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFile(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::project
