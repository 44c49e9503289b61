#include "server/live/live.h"

#include <iostream>
#include <mutex>

#include "app/engine.h"
#include "app/site/project_site.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "config/config.h"
#include "files/docs/sitetree.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "server/origin.h"
#include "server/player/play.h"
#include "server/respond.h"
#include "server/task_run.h"

namespace zar::server {
namespace {

void plainNotFound(net::ResponseWriter& w) { net::HttpError(w, "404 page not found", 404); }

}  // namespace

void writeLive(net::ResponseWriter& w, const net::Request& r, app::Engine& engine, const app::LiveRequest& req) {
  site::LiveAnswer answer = engine.Site().Live(req);
  const site::LiveResult& res = answer.result;
  if (!res.File.empty()) {
    if (!serveFileAt(w, r, res.File)) net::HttpError(w, files::ErrNotFound.Text(), 404);
    return;
  }
  int status = res.Status;
  if (status == 0) {
    if (!answer.err) {
      status = 200;
    } else if (answer.err->Is(files::ErrNotFound) || answer.err->Is(files::ErrNotSiteTree) ||
               answer.err->Is(base::ErrNotExist)) {
      status = 404;
    } else {
      net::HttpError(w, answer.err->Message(), 400);
      return;
    }
  }
  if (res.NoIndex) w.Headers().Set("X-Robots-Tag", "noindex");
  if (!res.ContentType.empty()) w.Headers().Set("Content-Type", res.ContentType);
  w.WriteHeader(status);
  if (r.Method != "HEAD") (void)w.Write(res.HTML);
}

net::Handler LiveHandler(std::string tree, std::string prefix, app::Engine& engine, bool loopback_only) {
  app::Engine* eng = &engine;
  return [tree = std::move(tree), prefix = std::move(prefix), eng, loopback_only](net::ResponseWriter& w,
                                                                                   net::Request& r) {
    std::string t = tree;
    std::string pre = prefix;
    if (t.empty()) {
      auto bind = app::SiteForHost(r.Host, eng->Site().siteBindings());
      if (!bind) return plainNotFound(w);
      t = bind->Tree;
      if (pre.empty()) pre = bind->Prefix;
    } else if (loopback_only && !isLoopbackHost(r.Host)) {
      // A public name rebound to 127.0.0.1 must not read the project's site.
      net::HttpError(w, "invalid host", 421);
      return;
    }
    std::string path = r.Path;
    if (!pre.empty() && pre != "/") {
      std::string p = pre;
      if (base::HasSuffix(p, "/")) p.pop_back();
      if (path == p) {
        path = "/";
      } else if (!base::HasPrefix(path, p + "/")) {
        return plainNotFound(w);
      } else {
        path.erase(0, p.size());
      }
    }
    if (base::HasSuffix(pre, "/")) pre.pop_back();
    app::LiveRequest req;
    req.Tree = std::move(t);
    req.Path = std::move(path);
    req.Prefix = std::move(pre);
    req.Host = r.Host;
    req.Query = r.RawQuery;
    writeLive(w, r, *eng, req);
  };
}

std::optional<std::pair<std::string, std::string>> SplitLivePath(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (base::HasPrefix(s, "/")) s.erase(0, 1);
  constexpr std::string_view kExt = ".sitetree";
  size_t at = base::ToLowerAscii(s).find(kExt);
  if (at == std::string::npos) return std::nullopt;
  std::string tree = files::MustSlash(s.substr(0, at + kExt.size()));
  std::string rest = s.substr(at + kExt.size());
  if (rest.empty()) rest = "/";
  if (!files::IsSiteTree(tree)) return std::nullopt;
  return std::pair{std::move(tree), std::move(rest)};
}

Status ListenAndLive(const base::Context& ctx, app::Engine& engine, const LiveOptions& o) {
  std::ostream& err = o.Stderr ? *o.Stderr : std::cerr;
  std::string host(base::TrimSpace(o.Host));
  if (host.empty()) host = "127.0.0.1";
  const bool loopback = isLoopbackHost(host);
  if (!loopback && !o.AllowRemote) return Fail(Errorf("binding to %s requires --allow-remote", host));
  std::string tree = files::MustSlash(o.Tree);
  std::string prefix = o.Prefix;
  std::vector<config::SiteBind> sites = engine.Site().siteBindings();
  if (tree.empty() && sites.empty()) return Fail("live --listen needs a tree or [[sites]] in config.toml");
  if (!tree.empty() && prefix.empty()) {
    if (auto bind = app::SiteForHost(host, sites); bind && bind->Tree == tree) prefix = bind->Prefix;
  }
  int port = o.Port == 0 ? kDefaultLivePort : o.Port;
  std::string addr = o.ListenOverride.empty() ? playListenAddr(host, port) : o.ListenOverride;
  net::Handler handler = LiveHandler(tree, prefix, engine, loopback);
  // The tasks live from the listen to the end of the run. They start once the run
  // watches the signals, so their threads inherit them blocked. The banner is out
  // before any of them writes, and the serving thread never writes here.
  auto tasks_ctx = base::WithCancel(ctx);
  std::mutex err_mu;
  TaskRun tasks(tasks_ctx.ctx, engine, [&err, &err_mu](const std::string& text) {
    std::lock_guard lock(err_mu);
    err << text << std::flush;
  });
  bool started = false;  // a listener that failed started no task, and stops none
  Status served = runSiteServer(ctx, std::move(handler), addr, o.HandleSignals, [&](const std::string& actual) {
    err << "Live site\nProject: " << engine.Root << "\nTree: " << (tree.empty() ? "[[sites]]" : tree)
        << "\nListening: http://" << actual << "\n"
        << std::flush;
    tasks.start(o.Tasks, app::ServeStage::kBeforeListening);
    tasks.start(o.Tasks, app::ServeStage::kServing);
    started = true;
    if (o.OnListening) o.OnListening(actual);
  });
  tasks_ctx.cancel();
  if (started) {
    auto deadline = base::WithTimeout(base::Context::Background(), kLiveTaskStopTimeout);
    TaskRun::stop(o.Tasks, deadline.ctx);
    deadline.cancel();
  }
  tasks.join();
  return served;
}

}  // namespace zar::server
