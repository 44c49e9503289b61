// The project information, brand, statistics, scan, cache and shell status routes.
#pragma once

#include <string>

#include "server/api/family.h"

namespace zar::app {
class Engine;
struct Info;
}
namespace zar::server {
class Server;
}

namespace zar::server::api::project {

// The room's rows, in registration order, and its handler map.
const RowTable& InfoRoutes();

// The version of the settings the project PATCH changes (name, shortcut keys, plugin
// catalogue), sent as X-Zar-Version by both project routes. A PATCH carrying another
// version as If-Match is refused with 409, so an editor open on older settings does not
// overwrite a change made meanwhile. Scans and other live members do not move it.
std::string SettingsVersion(const app::Info& info);

void handlePatchProject(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleIcon(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleAbout(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleTheme(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleRecent(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleActivity(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleStats(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleScan(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleScanStatus(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCacheFlush(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleShellStatus(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::project
