// The volume routes: list, add, change, check, expand, rescan, rename and remove.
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
const RowTable& VolumesRoutes();

void handleVolumes(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCreateVolume(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handlePatchVolume(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleVolumeCheck(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleVolumeExpand(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleVolumeScan(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleDeleteVolume(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleRenameVolume(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::project
