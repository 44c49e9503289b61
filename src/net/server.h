// Server is the HTTP/1.1 server every listener of the system runs: one listening
// socket, and worker threads grouped by epoll set (one set per processor); every
// accepted connection joins one set for its life and, while it waits for a request
// (accepted, idle between keep-alive requests, or still sending its header), is armed
// there without a thread of its own; the worker of its set that takes its event runs
// its handler. A set whose workers are all held while its events wait gets one more
// (up to MaxWorkers in all), and the extra ones end again after a quiet spell. Header and body limits,
// the read/write/idle time limits, and a graceful Shutdown. A handler runs with
// blocking, deadline-bounded I/O and may block as long as it likes (a stream); it
// holds its worker only. Whatever a client sends ends at most its own connection.
// All methods are thread-safe; Serve runs on a thread the owner provides and returns
// once the server closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace zar::net {

inline const Sentinel ErrServerClosed{"http: Server closed"};

struct ServerOptions {
  // Reading the request line and headers (and the wait for a first request).
  std::chrono::milliseconds ReadHeaderTimeout{5000};
  // The whole request, counted from its first byte; it stays set while the handler
  // runs and ends the request's context when it passes (unless lifted).
  std::chrono::milliseconds ReadTimeout{30000};
  // Writing the response, counted from its first byte sent: a slow reader is cut,
  // a handler that takes long before it answers is not.
  std::chrono::milliseconds WriteTimeout{60000};
  // The wait for the next request on a keep-alive connection.
  std::chrono::milliseconds IdleTimeout{60000};
  // Request line plus headers, in bytes; more is answered with 431. One field may
  // take all of it.
  size_t MaxHeaderBytes = 1 << 20;
  // Handlers running at once at most (worker threads); further requests wait for a
  // free worker. Waiting connections take none.
  size_t MaxWorkers = 1024;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Close(), then joins every thread of the server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port": an IPv4 address, "[IPv6]", a host name (its
  // first address) or an empty host for every interface; port 0 picks a free port.
  // Fails as "listen tcp ADDR: reason".
  Status Listen(std::string_view addr);
  // The bound address, "127.0.0.1:54321" or "[::1]:7310"; "" before Listen.
  std::string Addr() const;
  // Accepts and serves connections until Shutdown or Close (then ErrServerClosed)
  // or until accepting fails for good.
  Status Serve();
  // Adds fn to run (on the thread calling Shutdown) when a shutdown begins.
  void RegisterOnShutdown(std::function<void()> fn);
  // Stops accepting, runs the shutdown hooks, closes idle connections and waits for
  // the requests in progress to finish; ctx's error if it ends first (the
  // connections are then left to Close).
  Status Shutdown(const base::Context& ctx);
  // Stops accepting and drops every connection at once, ending every request's
  // context. Idempotent.
  void Close();

  // The server's state; named here only so the connection code in server.cpp can
  // reach it.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zar::net
