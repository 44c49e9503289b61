// The files of UI extensions as the browser loads them: modules, styles, images, fonts
// and WebAssembly under /runtime/extensions/, typed by their extension under "nosniff".
#pragma once

#include "net/http.h"

namespace zar::app {
class Engine;
}
namespace zar::server {
class Server;
}

namespace zar::server::api::extensions {

// One file of an enabled extension, ranged and conditional on its modification time;
// a development copy ("__dev/<revision>/...") only for a local caller, and always whole.
void handleExtensionAsset(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::extensions
