// The network routes of UI extensions: an approved public fetch handed back as bytes,
// or saved as a new project file with its progress as newline-delimited JSON.
#pragma once

#include <string>

#include "base/error.h"
#include "net/http.h"

namespace zar::app {
class Engine;
}
namespace zar::server {
class Server;
}

namespace zar::server::api::extensions {

// A network request body is read no further than this.
inline constexpr size_t kExtensionNetworkBodyCap = 16384;

struct extensionNetworkRequest {
  std::string URL;
  std::string Path;  // the project path to create, save route only
};

// The request document of both routes: `url` and `path` alone, one document, a URL given.
Result<extensionNetworkRequest> readExtensionNetworkRequest(net::ResponseWriter& w, net::Request& r);

void handleExtensionNetworkBytes(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleExtensionNetworkFile(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::extensions
