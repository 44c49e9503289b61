// The serve run of the workspace server: the route table wired to the server's
// guards and handlers, the run itself (project log, bind rule, listener, pid file,
// banner, serving until the run's context ends or a signal arrives, the ordered
// stop), the pid file functions the command line uses to stop a running server,
// and the profiling listener. ListenAndServe is called once per process; the pid
// functions are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/serve_task.h"
#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "net/server.h"

namespace zar::app {
class Engine;
}

namespace zar::server {

class Server;
class EventStreams;

// The shared stop deadline of the serve tasks and the HTTP shutdown.
inline constexpr std::chrono::milliseconds kServeStopTimeout{3000};

struct ServeOptions {
  // The open engine, its [server] settings already overlaid by the command line.
  // The run never closes it.
  std::shared_ptr<app::Engine> Engine;
  // --allow-remote: bind beyond loopback (only with sign-in on).
  bool AllowRemote = false;
  // --profile: the profiling listener's address; empty for none.
  std::string ProfileAddr;
  // The program's version text, logged with the listen event.
  std::string Version;
  // Receive SIGINT and SIGTERM as the end of the run. ListenAndServe must then be
  // called on the main thread, and threads started before it (the engine's own)
  // still take the signals with their default action: a caller with such threads
  // blocks SIGINT and SIGTERM before opening the engine, or keeps this off and
  // cancels ctx itself.
  bool HandleSignals = true;
  // Where the banner and the notices go; null means standard error.
  std::ostream* Stderr = nullptr;
  // Listen here instead of the configured host and port (tests use "127.0.0.1:0");
  // the bind rule still applies to the configured host.
  std::string ListenOverride;
  // Called with "http://ADDR" once the server listens and the banner is out.
  std::function<void(const std::string& url)> OnListening;
  // Opens the address in the desktop browser when [server] openBrowser is on.
  std::function<Status(const std::string& url)> OpenBrowser;
  std::chrono::milliseconds StopTimeout = kServeStopTimeout;
  // The HTTP server's limits (tests shorten them).
  net::ServerOptions HTTP;
  // The work a running server starts beside it (the worker pool, the file watcher), in
  // the order the run starts it; stopped in that order when serving ends.
  std::vector<std::shared_ptr<app::ServeTask>> Tasks;
  // Given the pid an existing pid file names: the error that refuses this run when that
  // process is a live server of the project, none when the file is stale. Unset: an
  // existing pid file is always replaced.
  std::function<std::optional<Error>(int64_t pid)> LiveServer;
};

// The whole serve run; returns when ctx ends (or a signal arrives) and the server
// has stopped, or when set-up or serving fails.
Status ListenAndServe(const base::Context& ctx, ServeOptions options);

// The route table registered on a fresh multiplexer, each route wrapped in its
// guards of server, the server's own handlers and the event streams bound, and the
// whole wrapped in the middleware chain: the server's outermost handler.
Result<net::Handler> BuildHandler(Server& server, EventStreams& events);

// <root>/.zevarizov/serve.pid
std::string pidPath(const std::string& root);
// Writes this process id and "\n" (0644).
Status writePID(const std::string& root);
// Writes the pid file unless it already names a live server (live tells, from the pid
// it holds: its error is returned); a stale or unreadable file is replaced. Made with a
// link, so of two runs that start at once only one takes a missing file.
Status claimPID(const std::string& root, const std::function<std::optional<Error>(int64_t pid)>& live);
// Removes the pid file only when it names this process; errors are ignored.
void removePID(const std::string& root);
// The process id in the pid file; "invalid pid file" unless a positive decimal.
Result<int64_t> ReadPID(const std::string& root);
// Removes the pid file whatever it holds; errors are ignored.
void RemovePIDFile(const std::string& root);

// Opens url in the desktop browser without waiting for it.
Status openBrowser(const std::string& url);

}  // namespace zar::server
