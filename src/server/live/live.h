// The live site over HTTP: the live site server (one tree, or the trees the [[sites]]
// bindings give each Host, at the root of its address or under a prefix) and the answer
// every live request ends in, shared with the workspace server's live preview route.
// On a loopback bind in single-tree mode only requests naming a loopback host are
// answered (421 "invalid host"), as the player does; in bindings mode the bindings
// decide which hosts are served. Handlers share only the engine; thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/serve_task.h"
#include "app/site/project_site.h"
#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace zar::app {
class Engine;
}

namespace zar::server {

// The live server's port when none is given.
inline constexpr int kDefaultLivePort = 7390;
// How long the live run's tasks get to stop once serving has ended.
inline constexpr std::chrono::seconds kLiveTaskStopTimeout{3};

// Renders one live request and writes it: a named file served as files are, otherwise
// the page with its status (one the renderer left open comes from the error: 404 for a
// missing file or tree, a plain-text 400 for anything else), robots header and type.
void writeLive(net::ResponseWriter& w, const net::Request& r, app::Engine& engine, const app::LiveRequest& req);

// The live server's one handler, for every path and method. An empty tree means
// bindings mode; loopback_only applies to single-tree mode.
net::Handler LiveHandler(std::string tree, std::string prefix, app::Engine& engine, bool loopback_only);

// The tree and the rest of a preview path ("site/a.sitetree/about/" gives site/a.sitetree
// and /about/); none without a ".sitetree" element.
std::optional<std::pair<std::string, std::string>> SplitLivePath(std::string_view text);

struct LiveOptions {
  std::string Tree;    // empty: the [[sites]] bindings choose per request
  std::string Prefix;  // URL prefix the site is served under
  std::string Host;    // empty: 127.0.0.1
  int Port = 0;        // 0: kDefaultLivePort
  bool AllowRemote = false;
  // Stop on SIGINT and SIGTERM; tests cancel ctx instead.
  bool HandleSignals = true;
  std::ostream* Stderr = nullptr;  // the banner; null means standard error
  // Listen here instead of Host and Port (tests use "127.0.0.1:0").
  std::string ListenOverride;
  std::function<void(const std::string& addr)> OnListening;
  // The work that runs beside the live server (the file watcher, keeping the index
  // current as `serve` does: every change it applies drops the render cache and
  // re-reads the typed documents). The live run has no set-up before its listener, so
  // every task starts once the banner is out, those of kBeforeListening first, each
  // stage in list order; when serving ends the run's context ends, every task's Stop
  // runs in list order within kLiveTaskStopTimeout, and the run joins their threads.
  std::vector<std::shared_ptr<app::ServeTask>> Tasks;
};

// Serves until a signal (or the end of ctx) stops it gracefully within 5 s, which
// returns nothing; otherwise the bind rule's, the setup's or the listener's error, or
// the one that ended serving.
Status ListenAndLive(const base::Context& ctx, app::Engine& engine, const LiveOptions& o);

}  // namespace zar::server
