// The project record route and the dumb HTTP sync wire: the two handlers of the
// server object that stand outside the sign-in and interface families.
#include <algorithm>

#include "app/reads.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "server/api/project/info.h"
#include "server/respond.h"
#include "server/server.h"
#include "server/session.h"
#include "server/status_writer.h"
#include "users/users.h"

namespace zar::server {

namespace {
// Capabilities a read-only server never grants, whatever the account holds.
bool readOnlyWithheld(std::string_view cap) {
  return cap == "scan" || cap == "models" || cap == "vectors" || cap == "plugins.manage";
}
}  // namespace

void Server::projectInfo(app::Info& info, const net::Request& r) const {
  info.Auth = auth();
  auto id = identityFrom(r);
  if (!id) return;
  info.User = id->Name;
  info.Capabilities.clear();
  for (const auto& cap : users::Strings(id->Caps)) {
    if (read_only_ && readOnlyWithheld(cap)) continue;
    info.Capabilities.push_back(cap);
  }
  info.ReadOnly = read_only_ || !users::Has(id->Caps, "write");
}

void Server::handleProject(net::ResponseWriter& w, net::Request& r) const {
  auto info = eng_->Info();
  if (!info) return writeErr(w, info.error());
  projectInfo(*info, r);
  w.Headers().Set("X-Zar-Version", api::project::SettingsVersion(*info));
  writeJSON(w, *info);
}

void Server::handleSyncDumbWire(net::ResponseWriter& w, net::Request& r) const {
  if (base::TrimSpace(r.Headers.Get("X-Zar-Sync-Key")).empty()) {
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(401);
    (void)w.Write(R"({"error":"unauthorized"})");
    return;
  }
  std::string id = r.PathValue("id");
  net::Handler listener = eng_->SyncListenerHandler(id, read_only_);
  statusWriter sw(w);
  if (listener) {
    listener(sw, r);
  } else {
    net::NotFound(sw, r);
  }
  // Failed file uploads are the one case a sync peer cannot explain to the user itself.
  if (r.Method == "PUT" && r.Query().Get("op") == "file" && sw.status() >= 400) {
    std::string status = std::to_string(sw.status());
    std::string path = r.Query().Get("path");
    eng_->LogEvent("warn", "sync_dumb_put", {"listener", id, "status", status, "path", path});
  }
}

}  // namespace zar::server
