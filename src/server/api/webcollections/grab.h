// The web collection routes under /api/v1/grab/: list, validate and save definitions,
// start, follow and cancel runs, and enable, pause, resume and remove schedules. Each
// handler reads at most a bounded body, calls one operation of the engine's collection
// room and answers JSON, or plain text for every failure.
#pragma once

#include <vector>

#include "server/api/family.h"

namespace zar::app {
class Engine;
}
namespace zar::server {
class Server;
}

namespace zar::server::api::webcollections {

// The handler map of the family's eleven rows.
const std::vector<Binding>& GrabHandlers();

void handleGrabCollections(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleGrabValidate(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleGrabSave(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleGrabRun(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleGrabScheduleEnable(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleGrabSchedulePause(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleGrabScheduleResume(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleGrabScheduleRemove(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleGrabRuns(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleGrabRunGet(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleGrabRunCancel(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::webcollections
