#include "server/api/sync/sync.h"

namespace zar::server::api::sync {

// Serves no handler until the family's subsystem exists: every row answers 501 "not implemented".
const Family& Table() {
  static const Family family{RouteFamily::kSync, {
    {"GET", "/api/v1/sync/remotes", "handleSyncRemotes", {Protect("read")}},
    {"POST", "/api/v1/sync/remotes", "handleCreateSyncRemote", {Protect("write"), Mutate()}},
    {"PATCH", "/api/v1/sync/remotes/{id}", "handlePatchSyncRemote", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/sync/remotes/{id}", "handleDeleteSyncRemote", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/sync/remotes/{id}/test", "handleSyncRemoteTest", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/sync/remotes/{id}/rotate", "handleSyncRemoteRotate", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/sync/endpoint-scripts", "handleSyncEndpointScripts", {Protect("read")}},
    {"GET", "/api/v1/sync/remotes/{id}/endpoint-scripts/{script}", "handleSyncEndpointScriptDownload",
     {Protect("write"), Mutate()}},
    {"GET", "/api/v1/sync/bindings", "handleSyncBindings", {Protect("read")}},
    {"POST", "/api/v1/sync/bindings", "handleCreateSyncBinding", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/sync/bindings/{id}", "handleDeleteSyncBinding", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/sync/push/{id}", "handleSyncPush", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/sync/pull/{id}", "handleSyncPull", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/sync/progress", "handleSyncProgress", {Protect("read")}},
    {"GET", "/api/v1/sync/status", "handleSyncStatus", {Protect("read")}},
    {"GET", "/api/v1/sync/status/{id}", "handleSyncStatus", {Protect("read")}},
    {"GET", "/api/v1/sync/listeners", "handleSyncListeners", {Protect("read")}},
    {"POST", "/api/v1/sync/listeners", "handleSyncListeners", {Protect("write"), Mutate()}},
    {"PATCH", "/api/v1/sync/listeners/{id}", "handlePatchSyncListener", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/sync/listeners/{id}", "handleDeleteSyncListener", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/sync/listeners/{id}/rotate", "handleSyncListenerRotate", {Protect("write"), Mutate()}},
  }, {}};
  return family;
}

}  // namespace zar::server::api::sync
