// The binary transfer routes: whole files of any kind read through the engine's
// private snapshots, created and replaced as streamed binary transactions under a
// version check, and the progress of tagged uploads.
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

class binaryProgressStore;

// The room's rows, in registration order, and its handler map.
const RowTable& BinaryRoutes();

// The answer of a failed binary transfer: the transaction's own refusals with fixed
// texts (413, 429, 428, 409, 400, 507, 503, 403, 408), everything else as writeFSErr.
void writeBinaryError(net::ResponseWriter& w, const Error& err);

void handleReadBinary(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCreateBinary(binaryProgressStore& progress, Server& s, app::Engine& e, net::ResponseWriter& w,
                        net::Request& r);
void handleReplaceBinary(binaryProgressStore& progress, Server& s, app::Engine& e, net::ResponseWriter& w,
                         net::Request& r);
void handleBinaryProgress(binaryProgressStore& progress, Server& s, app::Engine& e, net::ResponseWriter& w,
                          net::Request& r);

}  // namespace zar::server::api::project
