#include "server/api/sync/sync.h"

#include <optional>
#include <string>
#include <vector>

#include "app/engine.h"
#include "app/errors.h"
#include "app/sync/project_sync.h"
#include "files/index/errors.h"
#include "remotes/blob.h"
#include "remotes/folder/folder.h"
#include "remotes/httpfolder/dumbhttp.h"
#include "remotes/sftp/sftp.h"
#include "remotes/store/store.h"
#include "remotes/transfer.h"
#include "server/api/bind.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"
#include "server/session.h"

namespace zar::server::api::sync {

void writeSyncErr(net::ResponseWriter& w, const Error& err) {
  struct row {
    int status;
    std::vector<const Sentinel*> values;
  };
  static const row rows[] = {
      {404, {&remotes::ErrRemoteNotFound, &remotes::ErrBindingNotFound, &remotes::ErrListenerNotFound,
             &files::ErrNotFound}},
      {409, {&remotes::ErrDestinationExists, &app::ErrDestinationExists, &app::ErrSyncRunning,
             &remotes::ErrSyncConflict}},
      {400, {&app::ErrInvalidRemoteName, &remotes::ErrInvalidEndpoint, &remotes::ErrInvalidRemoteBucket,
             &remotes::ErrInvalidBinding, &remotes::ErrCredentialsMissing, &remotes::ErrInvalidProvider,
             &remotes::ErrFolderInsideProject, &app::ErrSyncProviderChange, &remotes::ErrUnknownSSHAuthMode,
             &remotes::ErrIdentityNotAbsolute, &remotes::ErrIdentityNotFound, &remotes::ErrWrongKeyPassphrase,
             &remotes::ErrSSHAgentUnavailable, &remotes::ErrSSHAgentNoSigners, &files::ErrPathEscapes,
             &files::ErrReservedPath, &files::ErrProjectRoot}},
  };
  for (const row& r : rows) {
    for (const Sentinel* s : r.values) {
      if (err.Is(*s)) return project::writeText(w, r.status, err.Message());
    }
  }
  writeErr(w, err);
}

Status decodeRemoteWrite(net::Request& r, app::RemoteInput& out) { return project::decodeJSON(r, out); }

Status decodeListenerWrite(net::Request& r, listenerWrite& out) { return project::decodeJSON(r, out); }

namespace {

using project::OnEngine;
using project::writeText;

struct bindingWrite {
  std::string RemoteID, Path, Prefix;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("remoteId", &bindingWrite::RemoteID), Field("path", &bindingWrite::Path),
                        Field("prefix", &bindingWrite::Prefix));
  }
};

void invalidJSON(net::ResponseWriter& w) { writeText(w, 400, "invalid json"); }

void noContent(net::ResponseWriter& w) { w.WriteHeader(204); }

template <class T>
void answer(net::ResponseWriter& w, const Result<T>& r) {
  if (!r) return writeSyncErr(w, r.error());
  writeJSON(w, *r);
}

void answerEmpty(net::ResponseWriter& w, const Status& st) {
  if (!st) return writeSyncErr(w, st.error());
  noContent(w);
}

void handleSyncRemotes(Server&, app::Engine& e, net::ResponseWriter& w, net::Request&) {
  answer(w, e.Sync().ListRemotes());
}

// The command line runs as the local user and never comes here; over HTTP a `write`
// capability alone must not open the machine's folders or the desktop user's keys.
bool refusedUnlessAdmin(app::Engine& e, net::ResponseWriter& w, net::Request& r, std::string_view id,
                        const app::RemoteInput& in) {
  auto needs = e.Sync().RemoteWriteNeedsAdmin(id, in);
  if (!needs) {
    writeSyncErr(w, needs.error());
    return true;
  }
  if (!*needs) return false;
  auto caller = identityFrom(r);
  if (caller && caller->Role == "admin") return false;
  writeText(w, 403, "forbidden: missing capability admin");
  return true;
}

void handleCreateSyncRemote(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  app::RemoteInput in;
  if (!decodeRemoteWrite(r, in)) return invalidJSON(w);
  if (refusedUnlessAdmin(e, w, r, "", in)) return;
  answer(w, e.Sync().AddRemote(in));
}

void handlePatchSyncRemote(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  app::RemoteInput in;
  if (!decodeRemoteWrite(r, in)) return invalidJSON(w);
  if (refusedUnlessAdmin(e, w, r, r.PathValue("id"), in)) return;
  answer(w, e.Sync().UpdateRemote(r.PathValue("id"), in));
}

void handleDeleteSyncRemote(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  answerEmpty(w, e.Sync().RemoveRemote(r.PathValue("id")));
}

void handleSyncRemoteTest(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  answerEmpty(w, e.Sync().SyncPing(r.Context(), r.PathValue("id")));
}

void handleSyncRemoteRotate(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  answerEmpty(w, e.Sync().RotateRemoteKey(r.PathValue("id")));
}

void handleSyncEndpointScripts(Server&, app::Engine&, net::ResponseWriter& w, net::Request&) {
  writeJSON(w, app::EndpointScripts());
}

void handleSyncEndpointScriptDownload(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto script = e.Sync().RenderEndpointScript(r.PathValue("id"), r.PathValue("script"));
  if (!script) return writeSyncErr(w, script.error());
  w.Headers().Set("Content-Type", "application/x-httpd-php");
  w.Headers().Set("Content-Disposition", "attachment; filename=\"" + script->Filename + "\"");
  w.WriteHeader(200);
  (void)w.Write(script->Bytes);
}

void handleSyncBindings(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  answer(w, e.Sync().ListBindings(r.Query().Get("remoteId")));
}

void handleCreateSyncBinding(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  bindingWrite in;
  if (!project::decodeJSON(r, in)) return invalidJSON(w);
  answer(w, e.Sync().AddBinding(in.RemoteID, in.Path, in.Prefix));
}

void handleDeleteSyncBinding(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  answerEmpty(w, e.Sync().RemoveBinding(r.PathValue("id")));
}

void handleSyncPush(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  remotes::PushOutcome out = e.Sync().SyncPush(r.Context(), r.PathValue("id"));
  if (!out.status) return writeSyncErr(w, out.status.error());
  writeJSON(w, out.result);
}

void handleSyncPull(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  remotes::PullOutcome out = e.Sync().SyncPull(r.Context(), r.PathValue("id"));
  if (!out.status) return writeSyncErr(w, out.status.error());
  writeJSON(w, out.result);
}

void handleSyncProgress(Server&, app::Engine& e, net::ResponseWriter& w, net::Request&) {
  writeJSON(w, e.Sync().SyncProgress());
}

void handleSyncStatus(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  answer(w, e.Sync().SyncStatus(r.PathValue("id")));
}

void handleSyncListeners(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  if (r.Method == "GET") return answer(w, e.Sync().ListListeners());
  if (r.Method != "POST") return writeText(w, 405, "method not allowed");
  listenerWrite in;
  if (!decodeListenerWrite(r, in)) return invalidJSON(w);
  answer(w, e.Sync().AddListener(in.Name, in.Path, in.Prefix, in.Enabled));
}

void handlePatchSyncListener(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  listenerWrite in;
  if (!decodeListenerWrite(r, in)) return invalidJSON(w);
  answer(w, e.Sync().UpdateListener(r.PathValue("id"), in.Name, in.Path, in.Prefix, in.Enabled));
}

void handleDeleteSyncListener(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  answerEmpty(w, e.Sync().DeleteListener(r.PathValue("id")));
}

void handleSyncListenerRotate(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  answerEmpty(w, e.Sync().RotateListener(r.PathValue("id")));
}

}  // namespace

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
  }, {
    {"handleSyncRemotes", OnEngine<&handleSyncRemotes>},
    {"handleCreateSyncRemote", OnEngine<&handleCreateSyncRemote>},
    {"handlePatchSyncRemote", OnEngine<&handlePatchSyncRemote>},
    {"handleDeleteSyncRemote", OnEngine<&handleDeleteSyncRemote>},
    {"handleSyncRemoteTest", OnEngine<&handleSyncRemoteTest>},
    {"handleSyncRemoteRotate", OnEngine<&handleSyncRemoteRotate>},
    {"handleSyncEndpointScripts", OnEngine<&handleSyncEndpointScripts>},
    {"handleSyncEndpointScriptDownload", OnEngine<&handleSyncEndpointScriptDownload>},
    {"handleSyncBindings", OnEngine<&handleSyncBindings>},
    {"handleCreateSyncBinding", OnEngine<&handleCreateSyncBinding>},
    {"handleDeleteSyncBinding", OnEngine<&handleDeleteSyncBinding>},
    {"handleSyncPush", OnEngine<&handleSyncPush>},
    {"handleSyncPull", OnEngine<&handleSyncPull>},
    {"handleSyncProgress", OnEngine<&handleSyncProgress>},
    {"handleSyncStatus", OnEngine<&handleSyncStatus>},
    {"handleSyncListeners", OnEngine<&handleSyncListeners>},
    {"handlePatchSyncListener", OnEngine<&handlePatchSyncListener>},
    {"handleDeleteSyncListener", OnEngine<&handleDeleteSyncListener>},
    {"handleSyncListenerRotate", OnEngine<&handleSyncListenerRotate>},
  }};
  return family;
}

}  // namespace zar::server::api::sync
