#include "server/serve.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/engine.h"
#include "app/events/hub.h"
#include "app/stats/project_stats.h"
#include "applog/log.h"
#include "base/fsutil.h"
#include "base/json_record.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "base/sync.h"
#include "config/config.h"
#include "net/server.h"
#include "platform/desktop.h"
#include "platform/signals.h"
#include "server/api/executable/executable_guards.h"
#include "server/api/family.h"
#include "server/api/plugins/guards.h"
#include "server/bind.h"
#include "server/engine_adapter.h"
#include "server/events_stream.h"
#include "server/origin.h"
#include "server/respond.h"
#include "server/routes.h"
#include "server/server.h"
#include "server/task_run.h"

namespace zar::server {

namespace {

inline constexpr int64_t kLogMaxBytes = 5242880;
inline constexpr int kLogKeep = 8;

// Runs fn when the scope ends, however it ends.
class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Defer() {
    if (fn_) fn_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> fn_;
};

// One guard of the table on the server. replays is the run's one Idempotency-Key store.
net::Handler applyGuard(Server& s, const std::shared_ptr<api::plugins::pluginIdempotency>& replays, const Guard& g,
                        net::Handler next) {
  namespace plug = api::plugins;
  switch (g.Kind) {
    case GuardKind::kRequireFeature:
      return s.requireFeature(std::string(g.Arg), std::move(next));
    case GuardKind::kProtect:
      return s.protect(std::string(g.Arg), std::move(next));
    case GuardKind::kPluginProtect:
      return plug::pluginProtect(s, std::string(g.Arg), std::move(next));
    case GuardKind::kMutate:
      return s.mutate(std::move(next));
    case GuardKind::kPluginMutate:
      return plug::pluginMutate(s, std::move(next));
    case GuardKind::kPluginIdempotent:
      return plug::pluginIdempotent(replays, std::move(next));
    case GuardKind::kPluginRunMutate:
      return plug::pluginRunMutate(s, std::move(next));
    case GuardKind::kBridgeMutate:
      return plug::bridgeMutate(s, std::move(next));
    case GuardKind::kProtectExecutableRun:
      return api::executable::protectExecutableRun(std::move(next));
    case GuardKind::kProtectExecutableCheckpointStore:
      return api::executable::protectExecutableCheckpointStore(s, std::move(next));
  }
  return next;
}

std::string readAll(const std::string& path) {
  auto text = base::ReadFileLimited(path, 1 << 20);
  return text ? *text : std::string();
}

// The profiling listener: what this process can tell about itself from /proc.
void handleProfile(net::ResponseWriter& w, net::Request& r) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  if (r.Path == "/debug/pprof/" || r.Path == "/debug/pprof") {
    (void)w.Write("/debug/pprof/\n\ncmdline  the command line\nstatus   process status and memory\n"
                  "threads  thread ids and names\nmaps     memory mappings\n");
    return;
  }
  if (r.Path == "/debug/pprof/cmdline") {
    std::string cmd = readAll("/proc/self/cmdline");
    for (char& c : cmd) {
      if (c == '\0') c = '\n';
    }
    (void)w.Write(cmd);
    return;
  }
  if (r.Path == "/debug/pprof/status") {
    (void)w.Write(readAll("/proc/self/status"));
    return;
  }
  if (r.Path == "/debug/pprof/maps") {
    (void)w.Write(readAll("/proc/self/maps"));
    return;
  }
  if (r.Path == "/debug/pprof/threads") {
    auto names = base::ReadDirNames("/proc/self/task");
    if (!names) return net::HttpError(w, names.error().Message(), 500);
    std::string out;
    for (const auto& tid : *names) {
      std::string comm = readAll("/proc/self/task/" + tid + "/comm");
      out += tid + " " + std::string(base::TrimSpace(comm)) + "\n";
    }
    (void)w.Write(out);
    return;
  }
  net::NotFound(w, r);
}

}  // namespace

Result<net::Handler> BuildHandler(Server& server, EventStreams& events) {
  auto replays = std::make_shared<api::plugins::pluginIdempotency>();
  GuardChain chain = [&server, replays](const Route& route, net::Handler h) {
    return WrapGuards(route, std::move(h), [&server, replays](const Guard& g, net::Handler next) {
      return applyGuard(server, replays, g, std::move(next));
    });
  };
  HandlerLookup lookup = [targets = api::Targets{server, events}](std::string_view id) {
    return api::Bound(targets, id);
  };
  OuterOptions outer;
  outer.RequestLimit = [&server](const net::Request& r) { return server.requestBodyLimit(r); };
  outer.PluginProblem = api::plugins::writePluginProblemCode;
  outer.ExtensionError = writeExtensionError;
  net::Handler routes = ZAR_TRY(BuildRoutes(chain, lookup, std::move(outer)));
  return server.chain(std::move(routes));
}

// ---- pid file ----

std::string pidPath(const std::string& root) { return root + "/.zevarizov/serve.pid"; }

Status writePID(const std::string& root) {
  return base::WriteFileAtomic(pidPath(root), std::to_string(::getpid()) + "\n", 0644);
}

Status claimPID(const std::string& root, const std::function<std::optional<Error>(int64_t pid)>& live) {
  if (!live) return writePID(root);
  const std::string path = pidPath(root);
  const std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  ZAR_CHECK(base::WriteFileAtomic(tmp, std::to_string(::getpid()) + "\n", 0644));
  Defer drop_tmp([&] { (void)::unlink(tmp.c_str()); });
  // A file removed between the link and its read is simply tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::link(tmp.c_str(), path.c_str()) == 0) return {};
    if (errno != EEXIST) break;  // a file system without hard links: replaced below
    auto named = ReadPID(root);
    if (!named && named.error().Is(base::ErrNotExist)) continue;
    if (named) {
      if (auto refusal = live(*named)) return Fail(*refusal);
    }
    break;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(base::OsErr("rename", path, errno));
  return {};
}

namespace {
std::optional<int64_t> parsePID(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}
}  // namespace

void removePID(const std::string& root) {
  auto text = base::ReadFileLimited(pidPath(root), 4096);
  if (!text) return;
  auto pid = parsePID(*text);
  if (!pid || *pid != ::getpid()) return;
  (void)::unlink(pidPath(root).c_str());
}

Result<int64_t> ReadPID(const std::string& root) {
  std::string text = ZAR_TRY(base::ReadFileLimited(pidPath(root), 4096));
  auto pid = parsePID(text);
  if (!pid || *pid <= 0) return Fail("invalid pid file");
  return *pid;
}

void RemovePIDFile(const std::string& root) { (void)::unlink(pidPath(root).c_str()); }

Status openBrowser(const std::string& url) { return platform::OpenInDesktop(url); }

// ---- the run ----

Status ListenAndServe(const base::Context& ctx, ServeOptions o) {
  if (!o.Engine) return Fail("serve: no engine");
  app::Engine& eng = *o.Engine;
  std::ostream& err = o.Stderr ? *o.Stderr : std::cerr;
  // The run's threads (pprof, the serve tasks') report on err beside this one, and a
  // stream is not safe to write from two threads at once: every line goes out whole
  // under this lock.
  std::mutex err_mu;
  auto say = [&](const std::string& line) {
    std::lock_guard lock(err_mu);
    err << line << std::flush;
  };
  const std::string root = eng.Root;

  // The run context, cancelled by SIGINT or SIGTERM while the watcher lives. The
  // watcher is started before any thread of the run, since only threads created
  // after it block the two signals.
  auto run = base::WithCancel(ctx);
  Defer release_run([&] { run.cancel(); });
  std::unique_ptr<platform::SignalWatcher> signals;
  if (o.HandleSignals) {
    auto started = platform::SignalWatcher::Start([cancel = run.cancel](int, int) { cancel(); });
    if (!started) return Fail(started.error());
    signals = std::move(*started);
  }

  config::Config cfg = eng.ConfigSnapshot();
  // A read-only server may serve a project this user may not write (another user's):
  // it runs without the project log and the pid file rather than not at all.
  auto unwritable = [&](const Error& e) {
    const int code = base::OsCode(e);
    return cfg.Server.ReadOnly && (e.Is(base::ErrPermission) || code == EROFS);
  };
  bool without_files = false;

  // 1. The project log, closed (and taken back from the engine) on every way out.
  std::shared_ptr<applog::Logger> log;
  if (auto opened = applog::openAt(root + "/.zevarizov", kLogMaxBytes, kLogKeep)) {
    log = std::move(*opened);
  } else if (unwritable(opened.error())) {
    without_files = true;
  } else {
    return Fail(opened.error());
  }
  eng.SetLog(log);
  Defer close_log([&] {
    eng.SetLog(nullptr);
    (void)applog::Close(log.get());
  });

  // 2-4. Host, bind rule, the server.
  std::string host = cfg.Server.Host.empty() ? std::string("127.0.0.1") : cfg.Server.Host;
  ZAR_CHECK(bindRule(host, o.AllowRemote, /*auth=*/true));
  auto adapter = std::make_shared<EngineAdapter>(o.Engine);
  std::unique_ptr<Server> srv = ZAR_TRY(Server::New(adapter));
  // Beyond loopback the whole project would be open to the network without sign-in.
  ZAR_CHECK(bindRule(host, o.AllowRemote, srv->auth()));
  srv->setLoopbackOnly(isLoopbackHost(host));
  EventStreams events(srv.get(), adapter.get());

  // 5-7. Work only a running server needs. The tasks' threads end with the run: every
  // way out from here cancels it and joins them.
  TaskRun task_run(run.ctx, eng, say);
  Defer join_tasks([&] {
    run.cancel();
    task_run.join();
  });
  task_run.start(o.Tasks, app::ServeStage::kBeforeListening);
  {
    std::weak_ptr<app::Engine> weak = o.Engine;
    std::thread([weak] {
      if (auto e = weak.lock()) e->WarmPackageRuntimes();
    }).detach();
  }
  // Asks for a statistics rebuild when the disk lacks the current result; the rebuild
  // itself is the engine's task. The warm-up only computes the identity and looks for
  // one file, so the join at the end of the run is short and it never outlives the run.
  std::jthread warm_stats([&eng] { eng.Stats().WarmStatsCache(); });

  // 8-10. Listen.
  std::string addr = o.ListenOverride.empty() ? listenAddr(host, cfg.Server.Port) : o.ListenOverride;
  net::Handler handler = ZAR_TRY(BuildHandler(*srv, events));
  net::Server http(std::move(handler), o.HTTP);
  if (auto st = http.Listen(addr); !st) {
    eng.LogEvent("error", "listen", {"err", st.error().Message()});
    return st;
  }

  // 11. The pid file; every way out from here removes it (if it is still ours).
  bool wrote_pid = false;
  if (!without_files) {
    if (auto st = claimPID(root, o.LiveServer); !st) {
      if (!unwritable(st.error())) return st;
      without_files = true;
    } else {
      wrote_pid = true;
    }
  }
  Defer remove_pid([&] {
    if (wrote_pid) removePID(root);
  });

  // 12-15. Banner and log.
  const std::string url = "http://" + http.Addr();
  say("Tool server\nProject: " + root + "\nListening: " + url + "\n");
  if (without_files) {
    say("Warning: this user may not write the project: serving read-only without the project log and " +
        std::string("serve.pid (zar serve stop cannot find this server).\n"));
  }
  eng.LogEvent("info", "listen",
               {"addr", http.Addr(), "root", root, "pid", std::to_string(::getpid()), "version", o.Version,
                "readOnly", srv->readOnly() ? "true" : "false", "auth", srv->auth() ? "true" : "false"});
  if (!srv->auth()) {
    say("Warning: HTTP authentication is off. Run zar user passwd admin to require sign-in.\n");
    eng.LogEvent("warn", "auth", {"enabled", "false"});
  }

  // 16. The profiling listener, bound to loopback unless --allow-remote. It is closed
  // with the run, so a process that serves twice (tests) does not keep it.
  std::unique_ptr<net::Server> pprof;
  std::jthread pprof_thread;
  if (!o.ProfileAddr.empty()) {
    auto paddr = profileListenAddr(o.ProfileAddr, o.AllowRemote);
    Status st = paddr ? Status{} : Status{std::unexpected(paddr.error())};
    if (paddr) {
      say("pprof: http://" + *paddr + "/debug/pprof/\n");
      pprof = std::make_unique<net::Server>(handleProfile);
      st = pprof->Listen(*paddr);
    }
    if (st) {
      pprof_thread = std::jthread([p = pprof.get(), &say, &eng] {
        Status s = p->Serve();
        if (!s && !s.error().Is(net::ErrServerClosed)) {
          say("pprof: " + s.error().Message() + "\n");
          eng.LogEvent("error", "pprof", {"err", s.error().Message()});
        }
      });
    } else {
      say("pprof: " + st.error().Message() + "\n");
      eng.LogEvent("error", "pprof", {"err", st.error().Message()});
    }
  }
  Defer stop_pprof([&] {
    if (pprof) pprof->Close();
  });

  // 17.
  if (cfg.Server.OpenBrowser) (void)(o.OpenBrowser ? o.OpenBrowser(url) : openBrowser(url));

  if (o.OnListening) o.OnListening(url);

  // 18. The signals were taken at the start of the run (below); from here on the
  // watcher is released with the rest of the run's clean-up.
  Defer stop_signals([&] { signals.reset(); });

  // 19. Serving.
  auto served = std::make_shared<base::BoundedQueue<Status>>(1);
  std::jthread serving([&http, served] {
    Status st = http.Serve();
    if (!st && st.error().Is(net::ErrServerClosed)) st = {};
    served->TrySend(std::move(st));
  });

  // 20-24. The tasks that run beside the serving one, holding the run context. On the
  // way out their threads are joined first, before the pid file and the log go.
  task_run.start(o.Tasks, app::ServeStage::kServing);
  Defer join_serving_tasks([&] {
    run.cancel();
    task_run.join();
  });

  // 25. Open event streams must not hold the shutdown.
  std::weak_ptr<app::Engine> weak = o.Engine;
  http.RegisterOnShutdown([weak] {
    if (auto e = weak.lock()) e->Events().DropSubscribers();
  });

  // 26.
  std::optional<Status> result = served->Receive(run.ctx);
  if (result) {
    // Serving ended on its own: the listener failed.
    signals.reset();
    run.cancel();
    auto deadline = base::WithTimeout(base::Context::Background(), o.StopTimeout);
    TaskRun::stop(o.Tasks, deadline.ctx);
    deadline.cancel();
    if (!*result) eng.LogEvent("error", "stop", {"reason", "error", "err", result->error().Message()});
    return *result;
  }

  say("\nStopping HTTP server...\n");
  eng.LogEvent("info", "stop", {"reason", "signal"});
  auto deadline = base::WithTimeout(base::Context::Background(), o.StopTimeout);
  Defer release_deadline([&] { deadline.cancel(); });
  TaskRun::stop(o.Tasks, deadline.ctx);
  eng.Events().DropSubscribers();
  if (Status st = http.Shutdown(deadline.ctx); !st) {
    http.Close();
    eng.LogEvent("error", "stop", {"err", st.error().Message()});
    if (!deadline.ctx.Done()) return st;
  }
  say("Done.\n");
  std::optional<Status> final_result = served->Receive(base::Context::Background());
  return final_result ? *final_result : Status{};
}

}  // namespace zar::server
