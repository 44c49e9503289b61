#include "server/api/plugins/runtime_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "app/engine.h"
#include "app/plugins/project_plugins.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/json.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "doctypes/tmpl.h"
#include "executable/package_runtime.h"
#include "executable/player_slot.h"
#include "files/index/paths.h"
#include "net/url.h"
#include "plugincontract/problem/problem.h"
#include "plugins/contrib/package_runtimes.h"
#include "server/api/project/conventions.h"
#include "server/origin.h"
#include "server/respond.h"
#include "server/server.h"

namespace zar::server::api::plugins {
namespace {

constexpr std::string_view kRuntimeImmutable = "public, max-age=31536000, immutable";

bool runtimeReadMethod(net::ResponseWriter& w, const net::Request& r) {
  if (r.Method == "GET" || r.Method == "HEAD") return true;
  net::HttpError(w, "method not allowed", 405);
  return false;
}

void runtimeNotFound(net::ResponseWriter& w) { net::HttpError(w, "404 page not found", 404); }

template <project::EngineHandler Fn>
net::Handler onEngineOrNotFound(const Targets& t) {
  return [&s = t.server](net::ResponseWriter& w, net::Request& r) {
    app::Engine* e = s.engine() ? s.engine()->App() : nullptr;
    if (!e) {
      if (runtimeReadMethod(w, r)) runtimeNotFound(w);
      return;
    }
    Fn(s, *e, w, r);
  };
}

// Serves the regular file at abs with its conditional and range handling; false, with
// nothing written, when it is missing, not a regular file or cannot be opened.
bool serveRuntimeFile(net::ResponseWriter& w, const net::Request& r, const std::string& abs) {
  auto info = base::Stat(abs);
  if (!info || !info->IsRegular()) return false;
  int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  w.Headers().Set("Content-Type", std::string(runtimeFileContentType(abs)));
  serveOpenFile(w, r, fd, info->size, base::Time::FromUnixNano(info->mtime_ns), "");
  ::close(fd);
  return true;
}

struct coreReportOptions {
  bool SupportsMouse = true;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("supportsMouse", &coreReportOptions::SupportsMouse));
  }
};

// The members in name order.
struct coreReportStandIn {
  std::string BuildEnd;
  std::string BuildStart;
  std::string Core;
  coreReportOptions Options;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("buildEnd", &coreReportStandIn::BuildEnd),
                        json::Field("buildStart", &coreReportStandIn::BuildStart),
                        json::Field("core", &coreReportStandIn::Core), json::Field("options", &coreReportStandIn::Options));
  }
};

// A runtime whose core has no report of its own gets one that names the core and dates
// it by the core's data file, so the player's loader goes on.
void serveStandInCoreReport(net::ResponseWriter& w, const net::Request& r, const std::string& cache_dir,
                         const std::string& core) {
  std::string stamp = "zar-stub";
  if (auto info = base::Stat(base::Join(cache_dir, "cores/" + core + "-wasm.data")); info && info->IsRegular()) {
    stamp = base::FormatRfc3339(base::Time::FromUnixNano(info->mtime_ns));
  }
  auto body = json::Encode(coreReportStandIn{.BuildEnd = stamp, .BuildStart = stamp, .Core = core});
  if (!body) return net::HttpError(w, "report", 500);
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("Content-Length", std::to_string(body->size()));
  w.WriteHeader(200);
  if (r.Method != "HEAD") (void)w.Write(*body);
}

// A static player's page and files run with the package runtimes' policy: the players
// these plugins ship are WebAssembly engines as often as not.
void writeStaticPlayerBytes(net::ResponseWriter& w, const net::Request& r, std::string_view type,
                            const std::string& bytes) {
  w.Headers().Set("Content-Type", std::string(type));
  w.Headers().Set("Content-Security-Policy", std::string(kRuntimeCSP));
  w.Headers().Set("Content-Length", std::to_string(bytes.size()));
  w.WriteHeader(200);
  if (r.Method != "HEAD") (void)w.Write(bytes);
}

}  // namespace

std::string StaticPlayerRuntimePrefix(std::string_view url_digest) {
  return "/runtime/static-players/" + std::string(url_digest) + "/";
}

std::string StaticPlayerEmbedPage(std::string_view title, std::string_view script_url, std::string_view global,
                                  std::string_view mount, std::string_view destroy) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width, initial-scale=1\"><title>" +
         doctypes::EscapeHTML(title) +
         "</title><style>html,body{margin:0}</style></head><body><div id=\"zar-static-player\"></div>"
         "<script src=\"/assets/player-static.js\" data-script=\"" +
         doctypes::EscapeHTML(script_url) + "\" data-global=\"" + doctypes::EscapeHTML(global) + "\" data-mount=\"" +
         doctypes::EscapeHTML(mount) + "\" data-destroy=\"" + doctypes::EscapeHTML(destroy) + "\"></script></body></html>";
}

std::string_view runtimeFileContentType(std::string_view path) {
  std::string name = base::ToLowerAscii(base::Base(path));
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".json")) return "application/json; charset=utf-8";
  if (name.ends_with(".wasm")) return "application/wasm";
  return "application/octet-stream";
}

std::optional<std::string> packageRuntimeCoreReportName(std::string_view rel) {
  std::string p(rel);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string_view v = p;
  if (v.starts_with('/')) v.remove_prefix(1);
  constexpr std::string_view kReports = "cores/reports/";
  if (!v.starts_with(kReports)) return std::nullopt;
  v.remove_prefix(kReports.size());
  if (v.find('/') != std::string_view::npos || !v.ends_with(".json")) return std::nullopt;
  v.remove_suffix(5);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

void handlePackageRuntime(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  if (!runtimeReadMethod(w, r)) return;
  auto parsed = executable::ParsePackageRuntimePath(r.Path);
  if (!parsed.OK) return runtimeNotFound(w);
  auto slot = e.Plugins().ResolvePackageRuntime(parsed.Digest);
  if (!slot) return runtimeNotFound(w);
  const std::string cache = ::zar::plugins::contrib::PackageRuntimeCacheDir(e.Root, slot->ContentDigest);
  if (!::zar::plugins::contrib::PackageRuntimeCacheReady(cache, slot->ContentDigest)) {
    Status made = ::zar::plugins::contrib::MaterializePackageRuntime(e.Root, slot->ZipPath, slot->ContentDigest,
                                                                     slot->RuntimeRoot);
    if (!made) return runtimeNotFound(w);
  }
  const std::string rel = parsed.Rest.empty() ? std::string("index.html") : parsed.Rest;
  auto jailed = ::zar::plugins::contrib::JailPackageRuntimeFile(e.Root, slot->ContentDigest, rel);
  std::string abs;
  if (jailed) {
    if (!files::WithinVolume(cache, *jailed)) return runtimeNotFound(w);
    abs = *jailed;
  } else if (!jailed.error().Is(base::ErrNotExist)) {
    return runtimeNotFound(w);
  }
  std::optional<base::FileInfo> info;
  if (!abs.empty()) {
    if (auto st = base::Stat(abs)) info = *st;
  }
  if (!info || !info->IsRegular()) {
    if (auto core = packageRuntimeCoreReportName(rel)) return serveStandInCoreReport(w, r, cache, *core);
    return runtimeNotFound(w);
  }
  if (slot->RuntimeTransport == "bundle-channel") w.Headers().Set("Access-Control-Allow-Origin", "*");
  w.Headers().Set("Cache-Control", std::string(kRuntimeImmutable));
  if (!serveRuntimeFile(w, r, abs)) {
    w.Headers().Del("Access-Control-Allow-Origin");
    w.Headers().Set("Cache-Control", "no-store");
    runtimeNotFound(w);
  }
}

void handleOperatorPlayerRuntime(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  if (!runtimeReadMethod(w, r)) return;
  std::string id(base::TrimSpace(r.PathValue("id")));
  if (!executable::PlayerIDValid(id)) return runtimeNotFound(w);
  auto player = e.Plugins().ResolveOperatorPlayer(id);
  if (!player) {
    const auto* problem = player.error().As<plugincontract::PackageIssue>();
    if (problem && problem->Code == "plugin.not_found") return runtimeNotFound(w);
    return net::HttpError(w, "player", 500);
  }
  if (!player->PlayerPresent) return runtimeNotFound(w);
  const std::string prefix = executable::OperatorPlayerRuntimePrefix(id);
  std::string rel = base::HasPrefix(r.Path, prefix) ? r.Path.substr(prefix.size()) : r.Path;
  if (rel.empty()) rel = "index.html";
  auto jailed = executable::JailPlayerFile(e.Root, id, rel);
  if (!jailed || !files::WithinVolume(executable::PlayerDir(e.Root, id), *jailed)) return runtimeNotFound(w);
  if (!serveRuntimeFile(w, r, *jailed)) runtimeNotFound(w);
}

void handleStaticPlayerEmbed(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  if (!runtimeReadMethod(w, r)) return;
  auto player = e.Plugins().ResolveStaticPlayer(r.PathValue("digest"));
  if (!player) return runtimeNotFound(w);
  const std::string script =
      StaticPlayerRuntimePrefix(player->URLDigest) + "files/" + net::PathEscape(player->EntryScript);
  writeStaticPlayerBytes(w, r, "text/html; charset=utf-8",
                         StaticPlayerEmbedPage(player->Title, script, player->Global, player->Mount, player->Destroy));
}

void handleStaticPlayerFile(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  if (!runtimeReadMethod(w, r)) return;
  const std::string member = r.PathValue("path");
  auto bytes = e.Plugins().ReadStaticPlayerFile(r.PathValue("digest"), member);
  if (!bytes) return runtimeNotFound(w);
  // The address names the release's content, which never changes under it.
  w.Headers().Set("Cache-Control", std::string(kRuntimeImmutable));
  writeStaticPlayerBytes(w, r, runtimeFileContentType(member), *bytes);
}

net::Handler bindPackageRuntime(const Targets& t) { return onEngineOrNotFound<handlePackageRuntime>(t); }
net::Handler bindStaticPlayerEmbed(const Targets& t) { return onEngineOrNotFound<handleStaticPlayerEmbed>(t); }
net::Handler bindStaticPlayerFile(const Targets& t) { return onEngineOrNotFound<handleStaticPlayerFile>(t); }
net::Handler bindOperatorPlayerRuntime(const Targets& t) {
  return onEngineOrNotFound<handleOperatorPlayerRuntime>(t);
}

}  // namespace zar::server::api::plugins
