// The conversion routes: one project file converted into a new file of another
// format, and the formats a file converts to. Both sit behind the convert feature
// switch, checked by the route's guards before the handler runs.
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
const RowTable& ConvertRoutes();

// The conversion error answer: route and format errors 400, nothing to convert 422, a
// runner out of time 504 or unable to run the job 503, everything else as writeFSErr.
void writeConvertErr(net::ResponseWriter& w, const Error& err);

void handleConvert(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleConvertTargets(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::project
