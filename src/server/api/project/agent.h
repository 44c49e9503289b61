// The agent, llms and meta routes: assembling, saving, previewing and applying agent
// work packages, the llms.txt guide in its two sizes, and `.meta` sidecars (one
// target's sidecar and the index of what sidecars reference).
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
const RowTable& AgentRoutes();

void handleAgentWorkPackage(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleAgentWorkPackageSave(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleAgentWorkPackagePreview(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleAgentWorkPackageApply(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleLlms(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleLlmsFull(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleMetaIndex(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleMetaFor(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::project
