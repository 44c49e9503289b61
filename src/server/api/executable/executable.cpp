#include "server/api/executable/executable.h"

#include "server/api/executable/executable_routes.h"
#include "server/api/executable/executable_session.h"

namespace zar::server::api::executable {

namespace {

std::vector<Binding> executableHandlers() {
  std::vector<Binding> all = PreviewHandlers();
  for (Binding& b : SessionHandlers()) all.push_back(b);
  return all;
}

}  // namespace

// The rows in registration order; the handlers are the preview routes
// (executable_routes.cpp) and the session routes (executable_session.cpp).
const Family& Table() {
  static const Family family{RouteFamily::kExecutable, {
    {"GET", "/api/v1/executable/capabilities", "handleExecutableCapabilities", {Protect("read")}},
    {"GET", "/api/v1/executable/preview-eligible/{path...}", "handleExecutablePreviewEligible", {Protect("read")}},
    {"GET", "/api/v1/executable/preview/{path...}", "handleExecutablePreview", {Protect("read")}},
    {"GET", "/api/v1/executable/inspect/{path...}", "handleExecutableInspect", {Protect("read")}},
    {"GET", "/api/v1/executable/artifact/{path...}", "handleExecutableArtifact", {Protect("read")}},
    {"POST", "/api/v1/executable/extract/{path...}", "handleExecutableExtract", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/executable/sessions", "handleExecutableSessionCreate",
     {Protect("read"), Plain(GuardKind::kProtectExecutableRun)}},
    {"POST", "/api/v1/executable/sessions/{id}/bundle", "handleExecutableSessionBundle",
     {Protect("read"), Plain(GuardKind::kProtectExecutableRun)}},
    {"GET", "/api/v1/executable/sessions/{id}/source", "handleExecutableSessionSource",
     {Protect("read"), Plain(GuardKind::kProtectExecutableRun)}},
    {"GET", "/api/v1/executable/sessions/{id}/source/{name}", "handleExecutableSessionSource",
     {Protect("read"), Plain(GuardKind::kProtectExecutableRun)}},
    {"POST", "/api/v1/executable/sessions/{id}/poster", "handleExecutableSessionPoster",
     {Protect("read"), Plain(GuardKind::kProtectExecutableRun)}},
    {"DELETE", "/api/v1/executable/sessions/{id}", "handleExecutableSessionDelete",
     {Protect("read"), Plain(GuardKind::kProtectExecutableRun)}},
    {"POST", "/api/v1/executable/poster/{path...}", "handleExecutablePosterPath",
     {Protect("read"), Plain(GuardKind::kProtectExecutableRun)}},
    {"GET", "/api/v1/executable/checkpoint/{path...}", "handleExecutableCheckpointRead",
     {Protect("read"), Plain(GuardKind::kProtectExecutableRun)}},
    {"POST", "/api/v1/executable/checkpoint", "handleExecutableCheckpointStore",
     {Plain(GuardKind::kProtectExecutableCheckpointStore)}},
  }, executableHandlers()};
  return family;
}

}  // namespace zar::server::api::executable
