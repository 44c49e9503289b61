// The file-operation routes: synchronous renames, moves, copies, new folders and
// files and trash moves; the trash list, kept versions, restore and purge; and the
// background copy, move and trash jobs with their status and cancellation.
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
const RowTable& FileOpsRoutes();

void handleFSRename(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFSMove(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFSCopy(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFSMkdir(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFSCreate(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFSTrash(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFSTrashList(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleTrashContent(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFSRestore(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFSPurge(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFileOperationStart(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFileOperationList(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFileOperationStatus(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFileOperationCancel(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::project
