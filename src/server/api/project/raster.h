// The raster and audio routes: a still image loaded as bytes a browser draws, edited
// images and recordings saved over their file under a version check, and new ones
// written without replacing anything. Bodies are read whole, at most 32 MiB.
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
const RowTable& RasterRoutes();

void handleLoadRaster(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleSaveRaster(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleWriteRaster(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleSaveAudio(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleWriteAudio(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::project
