// The site player server: one compiled export of the open project served over plain
// HTTP, every request (any path, any method) composed by the player from the export's
// bundle. Binds to loopback unless remote binding is allowed; on a loopback bind only
// requests naming a loopback host are answered, so a page that rebinds a public name to
// 127.0.0.1 cannot read the site. The engine keeps the export open between requests only
// while it stays as it was, so a recompiled or edited export is served from the next
// request on.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "site/records.h"

namespace zar::app {
class Engine;
}

namespace zar::server {

// The player's port when none is given.
inline constexpr int kDefaultPlayPort = 7380;

// The answer of the export to one request: decoded URL path and raw query text.
using PlayFunc = std::function<Result<site::LiveResult>(std::string_view path, std::string_view raw_query)>;

// The player server's one handler. With loopback_only, a request whose Host is not a
// loopback name or address gets 421 "invalid host".
net::Handler playHandler(PlayFunc play, bool loopback_only);

// "host:port", or "[host]:port" for a host holding ":".
std::string playListenAddr(std::string_view host, int port);

struct PlayOptions {
  std::string Tree;  // a .sitetree path, an export folder, or empty for the only export
  std::string Host;  // empty: 127.0.0.1
  int Port = 0;      // 0: kDefaultPlayPort
  bool AllowRemote = false;
  // Stop on SIGINT and SIGTERM (see ServeOptions::HandleSignals); tests cancel ctx instead.
  bool HandleSignals = true;
  std::ostream* Stderr = nullptr;  // the banner; null means standard error
  // Listen here instead of Host and Port (tests use "127.0.0.1:0").
  std::string ListenOverride;
  std::function<void(const std::string& addr)> OnListening;
};

// The serving of the small site servers (the player and the live site): one handler
// with their limits on addr, announced through on_listening with the listener's actual
// address, until a signal (when handle_signals) or the end of ctx stops it gracefully
// within 5 s, which returns nothing, as does the server's own closing; otherwise the
// listener's or the serving's error.
Status runSiteServer(const base::Context& ctx, net::Handler handler, const std::string& addr, bool handle_signals,
                     const std::function<void(const std::string& addr)>& on_listening);

// Serves until a signal (or the end of ctx) stops it gracefully within 5 s: then, and
// when the server reports it was closed, nothing is returned; otherwise the error that
// ended it, or the bind rule's, the export's or the listener's error before serving.
Status ListenAndPlay(const base::Context& ctx, app::Engine& engine, const PlayOptions& o);

}  // namespace zar::server
