#include "server/player/play.h"

#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "app/engine.h"
#include "app/site/project_site.h"
#include "base/strings.h"
#include "base/sync.h"
#include "files/index/errors.h"
#include "net/server.h"
#include "platform/signals.h"
#include "server/origin.h"
#include "server/respond.h"
#include "site/player.h"

namespace zar::server {
namespace {

constexpr std::chrono::milliseconds kPlayStopTimeout{5000};

}  // namespace

net::Handler playHandler(PlayFunc play, bool loopback_only) {
  return [play = std::move(play), loopback_only](net::ResponseWriter& w, net::Request& r) {
    if (loopback_only && !isLoopbackHost(r.Host)) {
      net::HttpError(w, "invalid host", 421);
      return;
    }
    auto answer = play(r.Path, r.RawQuery);
    if (!answer) {
      if (answer.error().Is(files::ErrNotFound)) {
        w.Headers().Set("Content-Type", "text/html; charset=utf-8");
        w.WriteHeader(404);
        (void)w.Write(site::kNotFoundPage);
        return;
      }
      net::HttpError(w, answer.error().Message(), 400);
      return;
    }
    const site::LiveResult& a = *answer;
    if (!a.File.empty()) {
      if (!serveFileAt(w, r, a.File)) net::HttpError(w, files::ErrNotFound.Text(), 404);
      return;
    }
    int status = a.Status != 0 ? a.Status : 200;
    // The not-found page carries no type of its own; it is HTML all the same.
    std::string_view type = a.ContentType;
    if (type.empty() && !a.HTML.empty()) type = "text/html; charset=utf-8";
    if (!type.empty()) w.Headers().Set("Content-Type", type);
    w.WriteHeader(status);
    if (r.Method != "HEAD") (void)w.Write(a.HTML);
  };
}

std::string playListenAddr(std::string_view host, int port) {
  std::string p = std::to_string(port);
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + p;
  return std::string(host) + ":" + p;
}

Status ListenAndPlay(const base::Context& ctx, app::Engine& engine, const PlayOptions& o) {
  std::ostream& err = o.Stderr ? *o.Stderr : std::cerr;
  std::string host(base::TrimSpace(o.Host));
  if (host.empty()) host = "127.0.0.1";
  const bool loopback = isLoopbackHost(host);
  if (!loopback && !o.AllowRemote) return Fail(Errorf("binding to %s requires --allow-remote", host));
  std::string out = ZAR_TRY(site::ResolvePlayOut(engine.Root, o.Tree));
  int port = o.Port == 0 ? kDefaultPlayPort : o.Port;
  std::string addr = o.ListenOverride.empty() ? playListenAddr(host, port) : o.ListenOverride;

  app::Engine* eng = &engine;
  net::Handler handler = playHandler(
      [eng, out](std::string_view path, std::string_view raw_query) { return eng->Site().Play(out, path, raw_query); },
      loopback);
  return runSiteServer(ctx, std::move(handler), addr, o.HandleSignals, [&](const std::string& actual) {
    err << "Site player\nProject: " << engine.Root << "\nExport: " << out << "\nListening: http://" << actual << "\n"
        << std::flush;
    if (o.OnListening) o.OnListening(actual);
  });
}

Status runSiteServer(const base::Context& ctx, net::Handler handler, const std::string& addr, bool handle_signals,
                     const std::function<void(const std::string& addr)>& on_listening) {
  // The run ends with a signal or with ctx; the watcher comes before the server's threads,
  // which then inherit the blocked signals.
  auto run = base::WithCancel(ctx);
  struct releaseRun {
    std::function<void()> cancel;
    ~releaseRun() { cancel(); }
  } release_run{run.cancel};
  // Released before the run's context, on every way out.
  std::unique_ptr<platform::SignalWatcher> signals;
  if (handle_signals) {
    signals = ZAR_TRY(platform::SignalWatcher::Start([cancel = run.cancel](int, int) { cancel(); }));
  }

  net::ServerOptions so;
  so.ReadHeaderTimeout = std::chrono::seconds(5);
  so.ReadTimeout = std::chrono::seconds(30);
  so.WriteTimeout = std::chrono::seconds(60);
  so.IdleTimeout = std::chrono::seconds(60);
  so.MaxHeaderBytes = size_t{1} << 20;
  net::Server http(std::move(handler), so);
  ZAR_CHECK(http.Listen(addr));
  if (on_listening) on_listening(http.Addr());

  auto served = std::make_shared<base::BoundedQueue<Status>>(1);
  std::jthread serving([&http, served] { served->TrySend(http.Serve()); });
  std::optional<Status> ended = served->Receive(run.ctx);
  if (ended) {
    if (!*ended && ended->error().Is(net::ErrServerClosed)) return {};
    return *ended;
  }
  auto deadline = base::WithTimeout(base::Context::Background(), kPlayStopTimeout);
  (void)http.Shutdown(deadline.ctx);
  deadline.cancel();
  http.Close();
  return {};
}

}  // namespace zar::server
