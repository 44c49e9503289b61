// The six launch-session routes: create (prepares the launch and keeps its bundle under
// fresh tokens), the bundle and the source (each spends the bundle claim; a HEAD of the
// source only peeks), the poster (spends the poster claim and stores the browser's
// JPEG as the file's thumbnail) and delete. The store is the run's
// executableSessionStore; handlers hold no state of their own.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "server/api/executable/executable_session_store.h"
#include "server/api/family.h"

namespace zar::app {
class Engine;
}
namespace zar::server {
class Server;
}

namespace zar::server::api::executable {

// The most of a multipart poster's image that is read: one byte past the largest
// thumbnail, so a larger picture is read no further and refused by the size check.
inline constexpr size_t kPosterImageReadBytes = 131073;

// The bindings of the six session rows.
std::vector<Binding> SessionHandlers();

// True when name's last segment (backslashes read as slashes, trailing slashes
// dropped) is usable in the source reply: not ".", "..", nor longer than 120 bytes,
// and without control characters, double quotes, slashes or backslashes.
bool validSessionSourceName(std::string_view name);

using SessionHandler = void (*)(executableSessionStore& store, Server& s, app::Engine& e, net::ResponseWriter& w,
                                net::Request& r);

void handleExecutableSessionCreate(executableSessionStore& store, Server& s, app::Engine& e, net::ResponseWriter& w,
                                   net::Request& r);
void handleExecutableSessionBundle(executableSessionStore& store, Server& s, app::Engine& e, net::ResponseWriter& w,
                                   net::Request& r);
void handleExecutableSessionSource(executableSessionStore& store, Server& s, app::Engine& e, net::ResponseWriter& w,
                                   net::Request& r);
void handleExecutableSessionPoster(executableSessionStore& store, Server& s, app::Engine& e, net::ResponseWriter& w,
                                   net::Request& r);
void handleExecutableSessionDelete(executableSessionStore& store, Server& s, app::Engine& e, net::ResponseWriter& w,
                                   net::Request& r);

}  // namespace zar::server::api::executable
