#include "server/api/executable/executable.h"

namespace zar::server::api::executable {

// Serves no handler until the family's subsystem exists: every row answers 501 "not implemented".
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
  }, {}};
  return family;
}

}  // namespace zar::server::api::executable
