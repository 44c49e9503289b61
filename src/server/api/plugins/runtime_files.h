// The routes of plain static files that plugins run inside an iframe of the browser
// interface: package runtimes, extracted once per content digest from the plugin's
// archive into the project's cache and cached by browsers for a year; operator players,
// whose files the operator keeps under `_zar/players/<id>` and which are never cached;
// and static players, whose declared files are read from the release archive and which
// play a file in a page that embeds them. Everything that cannot be served is a plain-text 404 that says nothing about
// why. Stateless; each request opens and closes its own file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"
#include "server/api/family.h"

namespace zar::app {
class Engine;
}
namespace zar::server {
class Server;
}

namespace zar::server::api::plugins {

// The content type of a runtime file by the lower-cased ending of its last element:
// html, js, css, json and wasm by name, everything else "application/octet-stream".
std::string_view runtimeFileContentType(std::string_view path);
// The core name of a "cores/reports/<name>.json" path (one leading "/" dropped, "\" read
// as "/"); nothing for any other path, a deeper one or a bare ".json".
std::optional<std::string> packageRuntimeCoreReportName(std::string_view rel);

// "/runtime/static-players/<url digest>/": the embedding page is "embed" below it, the
// player's files below "files/".
std::string StaticPlayerRuntimePrefix(std::string_view url_digest);
// The page a static player plays in: a root element, then the interface's player host,
// which loads the player's entry script (path absolute on this server) and drives the
// player's global through its mount and destroy functions.
std::string StaticPlayerEmbedPage(std::string_view title, std::string_view script_url, std::string_view global,
                                  std::string_view mount, std::string_view destroy);

// GET and HEAD /runtime/plugins/{digest}/{path...}
void handlePackageRuntime(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// GET and HEAD /runtime/players/{id}/{path...}
void handleOperatorPlayerRuntime(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// GET and HEAD /runtime/static-players/{digest}/embed
void handleStaticPlayerEmbed(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// GET and HEAD /runtime/static-players/{digest}/files/{path...}
void handleStaticPlayerFile(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
// The handlers bound to the run's server; without an engine they answer 404 too.
net::Handler bindPackageRuntime(const Targets& t);
net::Handler bindOperatorPlayerRuntime(const Targets& t);
net::Handler bindStaticPlayerEmbed(const Targets& t);
net::Handler bindStaticPlayerFile(const Targets& t);

}  // namespace zar::server::api::plugins
