#include "server/api/site/site.h"

namespace zar::server::api::site {

// No handler of the family is served yet: every row answers 501 "not implemented".
const Family& Table() {
  static const Family family{RouteFamily::kSite, {
    {"POST", "/api/v1/compile", "handleCompile", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/assemble", "handleAssemble", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/compile/status", "handleCompileStatus", {Protect("read")}},
    {"GET", "/api/v1/live/snapshots", "handleLiveSnapshots", {Protect("read")}},
    {"POST", "/api/v1/live/snapshot", "handleLiveSnapshot", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/live/{path...}", "handleLive", {Protect("read")}},
    {"GET", "/api/v1/site", "handleSite", {Protect("read")}},
    {"GET", "/api/v1/site/{path...}", "handleSite", {Protect("read")}},
  }, {}};
  return family;
}

}  // namespace zar::server::api::site
