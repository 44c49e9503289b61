#include "server/api/wopi/wopi.h"

#include "server/api/project/conventions.h"
#include "server/api/wopi/handlers.h"

namespace zar::server::api::wopi {

using api::project::OnEngineWith;

const Family& Table() {
  static const Family family{RouteFamily::kWopi, {
    {"POST", "/api/v1/wopi/sessions", "handleWOPISessionCreate", {Protect("read")}},
    {"GET", "/wopi/files/{id}", "handleWOPICheckFileInfo", {}},
    {"GET", "/wopi/files/{id}/contents", "handleWOPIGetFile", {}},
    {"POST", "/wopi/files/{id}", "handleWOPIFileOperation", {}, BodyLimit::kWopiOperation},
    {"POST", "/wopi/files/{id}/contents", "handleWOPIPutFile", {}, BodyLimit::kBinary},
  }, {
    {"handleWOPISessionCreate", OnEngineWith<wopiSessionStore, &handleWOPISessionCreate>},
    {"handleWOPICheckFileInfo", OnEngineWith<wopiSessionStore, &handleWOPICheckFileInfo>},
    {"handleWOPIGetFile", OnEngineWith<wopiSessionStore, &handleWOPIGetFile>},
    {"handleWOPIFileOperation", OnEngineWith<wopiSessionStore, &handleWOPIFileOperation>},
    {"handleWOPIPutFile", OnEngineWith<wopiSessionStore, &handleWOPIPutFile>},
  }};
  return family;
}

}  // namespace zar::server::api::wopi
