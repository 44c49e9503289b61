#include "server/api/site/site.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/engine.h"
#include "app/errors.h"
#include "app/site/project_site.h"
#include "base/strings.h"
#include "files/index/errors.h"
#include "server/api/bind.h"
#include "server/api/project/conventions.h"
#include "server/live/live.h"
#include "server/respond.h"
#include "server/ui.h"

namespace zar::server::api::site {
namespace {

using project::OnEngine;
using project::writeText;

// The compile request; members other than these two are ignored.
struct compileRequest {
  std::string Tree;
  std::string Out;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("tree", &compileRequest::Tree), json::Field("out", &compileRequest::Out));
  }
};

void handleCompile(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  // A compile of a large site outlasts the server's write limit, and the read limit
  // would end the request's context: both are lifted once the body is read.
  (void)w.SetWriteDeadline(std::nullopt);
  std::string body = project::readBodyPrefix(r, project::kJSONBodyCap);
  (void)w.SetReadDeadline(std::nullopt);
  compileRequest req;
  if (!base::TrimSpace(body).empty()) {
    if (!json::Decode(project::firstJSONValue(body), req)) return writeText(w, 400, "invalid json");
  }
  app::CompileOutcome got = e.Site().compileContext(r.Context(), req.Tree, req.Out, nullptr);
  if (!got.status) {
    if (!r.Context().Err()) return;  // the client went away: nobody reads an answer
    const Error& err = got.status.error();
    if (err.Is(app::ErrCompileRunning)) return writeText(w, 409, err.Message());
    return writeText(w, 400, err.Message());
  }
  writeJSON(w, got.result);
}

// The assemble request: a tree, an export folder, or nothing for the only export.
struct assembleRequest {
  std::string Tree;

  static constexpr auto JsonFields() { return json::Fields(json::Field("tree", &assembleRequest::Tree)); }
};

void handleAssemble(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  std::string body = project::readBodyPrefix(r, project::kJSONBodyCap);
  assembleRequest req;
  if (!base::TrimSpace(body).empty()) {
    if (!json::Decode(project::firstJSONValue(body), req)) return writeText(w, 400, "invalid json");
  }
  auto got = e.Site().Assemble(req.Tree);
  if (!got) return writeText(w, 400, got.error().Message());
  writeJSON(w, *got);
}

void handleCompileStatus(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  writeJSON(w, e.Site().CompileStatus(r.Query().Get("tree")));
}

void handleSite(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  std::string path = r.PathValue("path");
  auto abs = e.Site().SiteFile(path);
  if (!abs) {
    if (abs.error().Is(files::ErrPathEscapes) || abs.error().Is(files::ErrReservedPath))
      return writeText(w, 400, abs.error().Message());
    return writeText(w, 404, abs.error().Message());
  }
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) return writeText(w, 404, "not found");
  std::string name = *abs;
  if (S_ISDIR(st.st_mode)) {
    if (base::HasSuffix(path, "/")) path.pop_back();
    auto index = e.Site().SiteFile(path + "/index.html");
    if (!index) return writeText(w, 404, "not found");
    name = *index;
  }
  if (!serveFileAt(w, r, name)) return writeText(w, 404, "not found");
}

// The live preview of any tree, its links under "/api/v1/live/<tree>".
void handleLive(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto split = SplitLivePath(r.PathValue("path"));
  if (!split) return writeText(w, 400, "live path needs a .sitetree");
  app::LiveRequest req;
  req.Tree = split->first;
  req.Path = split->second;
  req.Prefix = "/api/v1/live/" + split->first;
  req.Host = r.Host;
  req.Query = r.RawQuery;
  writeLive(w, r, e, req);
}

void handleLiveSnapshots(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto list = ::zar::site::ListSnapshots(e.Root, r.Query().Get("tree"));
  if (!list) return writeText(w, 400, list.error().Message());
  writeJSON(w, *list);
}

// The snapshot request; other members are ignored.
struct snapshotRequest {
  std::string Tree;

  static constexpr auto JsonFields() { return json::Fields(json::Field("tree", &snapshotRequest::Tree)); }
};

void handleLiveSnapshot(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  std::string body = project::readBodyPrefix(r, project::kJSONBodyCap);
  snapshotRequest req;
  if (!base::TrimSpace(body).empty()) {
    if (!json::Decode(project::firstJSONValue(body), req)) return writeText(w, 400, "invalid json");
  }
  auto snap = e.Site().SnapshotSite(req.Tree);
  if (!snap) return writeText(w, 400, snap.error().Message());
  writeJSON(w, *snap);
}

constexpr std::string_view kSitePrefix = "/api/v1/site/";

// A site preview path that holds a ".." segment goes to the site route as sent rather
// than to the multiplexer's clean-path redirect, so a path climbing out of the project
// is refused as such (400) instead of being redirected to wherever it climbs.
std::optional<ClaimedValue> takeDotDotPath(const net::Request& r) {
  if (r.Method != "GET" && r.Method != "HEAD") return std::nullopt;
  if (!base::HasPrefix(r.Path, kSitePrefix)) return std::nullopt;
  std::string_view rest = std::string_view(r.Path).substr(kSitePrefix.size());
  for (const std::string& seg : base::Split(rest, "/")) {
    if (seg == "..") return ClaimedValue{"path", std::string(rest)};
  }
  return std::nullopt;
}

}  // namespace

const Family& Table() {
  static const Family family{.Id = RouteFamily::kSite, .Rows = {
    {"POST", "/api/v1/compile", "handleCompile", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/assemble", "handleAssemble", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/compile/status", "handleCompileStatus", {Protect("read")}},
    {"GET", "/api/v1/live/snapshots", "handleLiveSnapshots", {Protect("read")}},
    {"POST", "/api/v1/live/snapshot", "handleLiveSnapshot", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/live/{path...}", "handleLive", {Protect("read")}},
    {"GET", "/api/v1/site", "handleSite", {Protect("read")}},
    {"GET", "/api/v1/site/{path...}", "handleSite", {Protect("read")}},
  }, .Handlers = {
    {"handleCompile", OnEngine<&handleCompile>},
    {"handleAssemble", OnEngine<&handleAssemble>},
    {"handleCompileStatus", OnEngine<&handleCompileStatus>},
    {"handleSite", OnEngine<&handleSite>},
    {"handleLive", OnEngine<&handleLive>},
    {"handleLiveSnapshots", OnEngine<&handleLiveSnapshots>},
    {"handleLiveSnapshot", OnEngine<&handleLiveSnapshot>},
  },
  .Claims = {{"GET", "/api/v1/site/{path...}", takeDotDotPath}}};
  return family;
}

}  // namespace zar::server::api::site
