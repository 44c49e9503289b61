#include "server/api/wopi/wopi.h"

namespace zar::server::api::wopi {

// No handler of the family is served yet: every row answers 501 "not implemented".
const Family& Table() {
  static const Family family{RouteFamily::kWopi, {
    {"POST", "/api/v1/wopi/sessions", "handleWOPISessionCreate", {Protect("read")}},
    {"GET", "/wopi/files/{id}", "handleWOPICheckFileInfo", {}},
    {"GET", "/wopi/files/{id}/contents", "handleWOPIGetFile", {}},
    {"POST", "/wopi/files/{id}", "handleWOPIFileOperation", {}},
    {"POST", "/wopi/files/{id}/contents", "handleWOPIPutFile", {}},
  }, {}};
  return family;
}

}  // namespace zar::server::api::wopi
