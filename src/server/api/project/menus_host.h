// The menu routes (the resolved menu layout and bookmarks) and the host routes (the
// desktop applications, host folder browsing, opening and revealing project files).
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
const RowTable& MenusHostRoutes();

void handleMenus(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handlePatchMenus(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleAddBookmark(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleDeleteBookmark(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleHost(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleHostBrowse(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleHostOpen(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleHostReveal(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::project
