// The WOPI host's routes: the launch (a session for one file and the editor's URL)
// and the file endpoints an editor calls with the session's access token (file
// information, download, locks, save, save beside), with the request checks and
// error answers they share. Handlers keep no state of their own beyond the session
// store the family makes for each serve run; safe from any request thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "net/http.h"
#include "server/api/wopi/store.h"

namespace zar::app {
class Engine;
}
namespace zar::server {
class Server;
}

namespace zar::server::api::wopi {

// A lock id as an editor sends it: 1 to 1,024 bytes of printable ASCII, space included.
bool validLockID(std::string_view id);
// The token the editor presented: "access_token" once in the query and/or a bearer
// "Authorization" header (equal when both); nothing otherwise.
std::optional<std::string> wopiAccessToken(const net::Request& r);
// The origin under which the editor reaches this server: [server] publicOrigin
// without a trailing "/", else "http://" host (127.0.0.1 for "", "0.0.0.0", "::")
// ":" port (7310 for 0).
std::string wopiPublicOrigin(const config::Config& cfg);
// The launch answer's editor URL: the action URL with "WOPISrc" set to wopi_src and
// its query written back in name order.
std::string wopiEditorURL(std::string_view action_url, std::string_view wopi_src);

// What a file request is allowed, from its binding and the caller's current rights.
struct wopiCaller {
  std::string principal;
  std::string service;
  bool canRead = false;
  bool canWrite = false;
  wopiSessionBinding binding;
};
// The caller of a file request, or "editing session is invalid" for any failed check
// (token, file id, binding, account and fingerprint).
Result<wopiCaller> wopiBinding(const wopiSessionStore& sessions, const Server& s, const app::Engine& e,
                               const net::Request& r);

// The answers of failures.
void writeEditingError(net::ResponseWriter& w, const Error& err);
void writeWOPIAuthError(net::ResponseWriter& w, const Error& err);
void writeWOPIFileError(net::ResponseWriter& w, const Error& err);

// POST /api/v1/wopi/sessions
void handleWOPISessionCreate(wopiSessionStore& sessions, Server& s, app::Engine& e, net::ResponseWriter& w,
                  net::Request& r);
// GET /wopi/files/{id}
void handleWOPICheckFileInfo(wopiSessionStore& sessions, Server& s, app::Engine& e, net::ResponseWriter& w,
                  net::Request& r);
// GET /wopi/files/{id}/contents
void handleWOPIGetFile(wopiSessionStore& sessions, Server& s, app::Engine& e, net::ResponseWriter& w,
                  net::Request& r);
// POST /wopi/files/{id}: the lock operations and PUT_RELATIVE
void handleWOPIFileOperation(wopiSessionStore& sessions, Server& s, app::Engine& e, net::ResponseWriter& w,
                  net::Request& r);
// POST /wopi/files/{id}/contents
void handleWOPIPutFile(wopiSessionStore& sessions, Server& s, app::Engine& e, net::ResponseWriter& w,
                  net::Request& r);

}  // namespace zar::server::api::wopi
