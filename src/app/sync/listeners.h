// Sync listeners: project folders (or single files) served to peers over the dumb HTTP
// folder protocol at /sync/dumb/v1/{id} while the local server runs. The record lives in
// the sync store, the key only in config.toml. Nothing is cached between requests: each
// one reads the record, the key and the scope again, so enabling, disabling, moving,
// rotating and deleting take effect with the next request.
//
// Package interface of the sync room, for its handler and its tests.
#pragma once

#include <string>
#include <string_view>

#include "app/core/main_lock.h"
#include "base/error.h"
#include "net/http.h"

namespace zar::app {

class Core;

// Where one request of a listener works, worked out again for every request.
struct listenerScope {
  std::string path;       // the scope in "@volume/rel" form, as stored
  std::string prefix;     // the normalised protocol prefix
  std::string localRoot;  // the folder served: the scope itself, or a file scope's folder
  std::string file;       // a file scope's base name; "" for a folder scope
  bool write = true;      // false when the scope's volume is read-only
};

// Backslashes as '/', '/' trimmed from both ends.
std::string normalizeListenerPrefix(std::string_view prefix);
// The scope of path with prefix (the main lock held): the path in its own volume, links
// of the project and of the parent folder resolved, refused in .zevarizov, outside its
// volume, for a volume root, a virtual or offline volume, or when it does not exist.
Result<listenerScope> prepareListenerScope(Core& core, std::string_view path, std::string_view prefix)
    REQUIRES(mainLock);
// Whether path, '\' as '/' and cleaned, is .zevarizov or lies below it.
bool listenerPathTouchesZevarizov(std::string_view path);
// The protocol path as a path below the scope's local root; ErrInvalidSyncPath when it
// lies outside the prefix, touches .zevarizov or names another file of a file scope.
Result<std::string> protocolToLocal(const listenerScope& s, std::string_view path);
// A path below the local root as the protocol names it.
Result<std::string> localToProtocol(const listenerScope& s, std::string_view path);
// A request like r (method, headers, context, its body read through r) whose "path"
// query value is local; every parameter form-encoded again in name order.
net::Request cloneRequestWithPath(net::Request& r, std::string_view local);
// {"error":"<message>"} and a newline, as application/json.
void writeDumbHTTPError(net::ResponseWriter& w, int status, std::string_view message);

}  // namespace zar::app
