// The image routes: thumbnails (and the upload of thumbnails the browser painted),
// larger renders under a render tag, folder covers and a photo's EXIF record.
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
const RowTable& ImagesRoutes();

void handleThumb(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handlePutThumb(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleRender(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCovers(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleAddCover(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleRemoveCover(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleEXIF(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::project
