#include "server/api/webcollections/webcollections.h"

#include "server/api/webcollections/grab.h"

namespace zar::server::api::webcollections {

// Every row is served by its handler (grab.cpp).
const Family& Table() {
  static const Family family{RouteFamily::kWebCollections, {
    {"GET", "/api/v1/grab/collections", "handleGrabCollections", {Protect("read")}},
    {"POST", "/api/v1/grab/validate", "handleGrabValidate", {Protect("read")}},
    {"PUT", "/api/v1/grab/collections/{id}", "handleGrabSave", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/grab/collections/{id}/run", "handleGrabRun", {Protect("write"), Mutate()}},
    {"PUT", "/api/v1/grab/collections/{id}/schedule", "handleGrabScheduleEnable", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/grab/collections/{id}/schedule/pause", "handleGrabSchedulePause", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/grab/collections/{id}/schedule/resume", "handleGrabScheduleResume", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/grab/collections/{id}/schedule", "handleGrabScheduleRemove", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/grab/runs", "handleGrabRuns", {Protect("read")}},
    {"GET", "/api/v1/grab/runs/{id}", "handleGrabRunGet", {Protect("read")}},
    {"POST", "/api/v1/grab/runs/{id}/cancel", "handleGrabRunCancel", {Protect("write"), Mutate()}},
  }, GrabHandlers()};
  return family;
}

}  // namespace zar::server::api::webcollections
