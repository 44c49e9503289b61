// The data-scope routes of UI extensions: reading, writing and clearing an extension's
// state, settings and cache documents, with the family's error record.
#pragma once

#include "base/error.h"
#include "net/http.h"

namespace zar::app {
class Engine;
}
namespace zar::server {
class Server;
}

namespace zar::server::api::extensions {

// A write body is read no further than this: the cache's limit and 8 KiB of envelope.
inline constexpr size_t kExtensionDataBodyCap = 4202496;

// The failure of a data-scope operation as the error record with its status.
void writeExtensionDataError(net::ResponseWriter& w, const Error& err);

void handleExtensionDataRead(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleExtensionDataWrite(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleExtensionDataClearCache(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::extensions
