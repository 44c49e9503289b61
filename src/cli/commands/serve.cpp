#include "cli/commands/serve.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "app/catalogs/worker.h"
#include "app/engine.h"
#include "app/plugins/jobs.h"
#include "app/plugins/service_task.h"
#include "app/reads/project_reads.h"
#include "app/serve_task.h"
#include "app/multiplayer/multiplayer.h"
#include "app/vectors/vector_tasks.h"
#include "app/watch/watch_task.h"
#include "app/zizozaz/scheduler_task.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "cli/commands/index.h"
#include "cli/output.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "config/config.h"
#include "platform/detach.h"
#include "platform/fd.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "project/project.h"
#include "server/serve.h"
#include "version/version.h"

namespace zar::cli {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartDeadline = 120s;
constexpr auto kPollEvery = 50ms;
constexpr auto kRequestTimeout = 200ms;
constexpr auto kStopWait = 15s;
constexpr auto kSecondStopWait = 2s;
// zar.log rotates long before this; the cap only bounds a runaway file.
constexpr size_t kLogReadLimit = size_t{256} << 20;
// The most lines of a failed child's own output repeated to the user: enough for its
// message or a crash report, never a screenful of an earlier run.
constexpr size_t kMaxFailureLines = 20;

bool isDetachWord(std::string_view w) { return w == "-d" || w == "-D" || w == "--detach"; }

Result<int64_t> parseServePort(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return Fail(Error("invalid --port"));
  return v;
}

// One GET of the health route; true only for status 200. Each step is bounded by the
// request time-out, so a listener that accepts and never answers cannot stall the wait.
bool healthzAnswers200(const std::string& host, int64_t port) {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(h.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  platform::Fd fd(::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, res->ai_protocol));
  if (!fd) return false;
  auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  auto wait = [&](short events) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.Get(), events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    return n == 1 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  };
  if (::connect(fd.Get(), res->ai_addr, res->ai_addrlen) != 0) {
    if (errno != EINPROGRESS || !wait(POLLOUT)) return false;
    int so = 0;
    socklen_t len = sizeof so;
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &so, &len) != 0 || so != 0) return false;
  }
  std::string host_header = host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
  std::string req = "GET /healthz HTTP/1.1\r\nHost: " + host_header + ":" + service + "\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  while (sent < req.size()) {
    ssize_t n = ::send(fd.Get(), req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait(POLLOUT)) return false;
    } else {
      return false;
    }
  }
  std::string head;
  char buf[256];
  while (head.find("\r\n") == std::string::npos && head.size() < 4096) {
    ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
    if (n > 0) {
      head.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait(POLLIN)) return false;
    } else {
      break;
    }
  }
  // "HTTP/1.x 200 ..."
  size_t sp = head.find(' ');
  return sp != std::string::npos && head.compare(sp + 1, 3, "200") == 0 &&
         (head.size() == sp + 4 || head[sp + 4] == ' ' || head[sp + 4] == '\r');
}

// How the detached child ended, once it has: its exit error, or the plain message for
// a clean exit (and for a child we could not adopt, whose status is lost to init).
std::optional<Error> childEnded(pid_t pid) {
  auto reaped = platform::TryReap(pid);
  if (reaped) {
    if (!reaped->has_value()) return std::nullopt;
    if (!(*reaped)->Success()) return Error((*reaped)->String());
    return Error("serve exited before it was listening");
  }
  if (platform::IsAlive(pid)) return std::nullopt;
  return Error("serve exited before it was listening");
}

// Waits for the detached child's health route. The child was adopted before it was
// started (AdoptOrphans), so its end is seen, with its exit status, as soon as it
// comes. An answer counts only once the pid file names the child: another server
// already on the port answers too, and would otherwise pass a child that failed to
// listen.
// exited tells a child that ended from one that never answered in time.
Status waitUntilListening(pid_t pid, const std::string& root, const std::string& host, int64_t port, bool& exited) {
  auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  for (;;) {
    std::this_thread::sleep_for(kPollEvery);
    if (healthzAnswers200(host, port)) {
      auto named = server::ReadPID(root);
      if (named && *named == pid) return {};
    }
    if (auto ended = childEnded(pid)) {
      exited = true;
      return Fail(*ended);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // Reaped before we return, so no zombie is left while this process lives on.
      for (int i = 0; i < 100 && !childEnded(pid); ++i) std::this_thread::sleep_for(kPollEvery / 5);
      return Fail(Error("serve did not start listening"));
    }
  }
}

// An event line of the project log: it begins with its time, 2024-05-01T09:30:12.123Z
// and a blank. What the child printed itself never does.
bool isLogEventLine(std::string_view line) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool ok = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

// What a child that did not come up wrote itself, its last kMaxFailureLines lines:
// what a foreground run would have shown. The log's own event lines are left out:
// they repeat the child's message (a busy port's error is both logged and printed).
std::string failureOutput(std::string_view log_text) {
  std::vector<std::string_view> lines;
  std::vector<std::string> all = base::Split(log_text, "\n");
  for (const std::string& line : all) {
    if (!line.empty() && !isLogEventLine(line)) lines.push_back(line);
  }
  size_t from = lines.size() > kMaxFailureLines ? lines.size() - kMaxFailureLines : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) out.append(lines[i]).append("\n");
  return out;
}

bool waitGone(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (platform::IsAlive(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kPollEvery);
  }
  return true;
}

// Lays the options over the [server] settings through the environment overrides that
// loading the configuration applies last, so they reach the engine's copy (and win
// over the caller's own overrides) without touching config.toml. Runs before any
// other thread of the process exists.
void overlayServerOptions(const serveOptions& o) {
  if (!o.host.empty()) ::setenv("ZAR_SERVER_HOST", o.host.c_str(), 1);
  if (o.port > 0) ::setenv("ZAR_SERVER_PORT", std::to_string(o.port).c_str(), 1);
  if (o.openBrowser) ::setenv("ZAR_SERVER_OPEN_BROWSER", *o.openBrowser ? "true" : "false", 1);
  if (o.readOnly) ::setenv("ZAR_SERVER_READ_ONLY", "true", 1);
}

// Whether this process may write the project's state folder (its index files live
// below it).
bool mayWriteState(const std::string& project_root) {
  const std::string state = base::Join(project_root, ".zevarizov");
  const std::string db = base::Join(state, "db");
  return ::access((base::Exists(db) ? db : state).c_str(), W_OK) == 0;
}

// Whether the server is to be read-only in a project this user may not write (another
// user's): its engine then reads the indexes as they are, as the reading commands do.
// Decided before the engine opens, whose threads must come after the signal watcher's.
bool readsOnly(const std::string& root_option) {
  auto wd = base::Abs(".");
  if (!wd) return false;
  auto root = project::Discover(*wd, root_option);
  if (!root || mayWriteState(*root)) return false;
  auto cfg = config::Load(*root);
  return cfg && cfg->Server.ReadOnly;
}

// The job worker pool, or, when none can run, the media engines warmed in its place;
// the engine's Close ends both.
class JobWorkers final : public app::ServeTask {
 public:
  explicit JobWorkers(std::shared_ptr<app::Engine> eng) : eng_(std::move(eng)) {}
  app::ServeStage Stage() const override { return app::ServeStage::kBeforeListening; }
  void Start(app::ServeRun&) override {
    if (!eng_->StartWorkers()) eng_->WarmMedia();
  }

 private:
  std::shared_ptr<app::Engine> eng_;
};

int serveForeground(std::ostream& err, const std::string& root, const serveOptions& o) {
  // Before the engine opens (its first scan may take long): a second server would take
  // over serve.pid, and `serve stop` would never find the first one again.
  if (auto wd = base::Abs(".")) {
    if (auto found = project::Discover(*wd, root)) {
      if (auto running = projectServerRunning(*found)) return failWith(err, *running, 1);
    }
  }
  overlayServerOptions(o);
  auto opened = openEngine(err, root, readsOnly(root));
  if (!opened) return 1;
  std::shared_ptr<app::Engine> eng = std::move(*opened);
  server::ServeOptions so;
  so.Engine = eng;
  so.AllowRemote = o.allowRemote;
  so.ProfileAddr = o.profile;
  so.Version = version::String();
  so.Stderr = &err;
  so.OpenBrowser = server::openBrowser;
  // Asked again when the pid file is claimed: another server may have started meanwhile.
  so.LiveServer = [root = eng->Root](int64_t pid) { return serverRunning(root, pid); };
  so.Tasks = {std::make_shared<JobWorkers>(eng), std::make_shared<app::WatchTask>(eng->Watch()),
              std::make_shared<app::MultiplayerSyncTask>(eng->Multiplayer()),
              std::make_shared<app::PluginServiceTask>(eng->Plugins())};
  // A scheduled collection writes its snapshots, state and run records, which a
  // read-only server must not; its schedule list still reads from the file.
  if (!eng->Reads().Health().ReadOnly) {
    so.Tasks.push_back(std::make_shared<app::ZizozazSchedulerTask>(eng->Zizozaz()));
  } else {
    err << "Scheduled collections do not run on a read-only server.\n";
  }
  so.Tasks.push_back(std::make_shared<app::PluginJobRunnerTask>(*eng));
  so.Tasks.push_back(std::make_shared<app::CatalogWorkerTask>(eng->Catalogs().worker()));
  so.Tasks.push_back(std::make_shared<app::VectorResumeTask>(eng->Vectors()));
  Status run = server::ListenAndServe(base::Context::Background(), std::move(so));
  Status closed = eng->Close();
  if (!run) return failWith(err, run.error(), 1);
  if (!closed) return failWith(err, closed.error(), 1);
  return 0;
}

}  // namespace

Result<serveOptions> parseServe(std::span<const std::string> args) {
  serveOptions o;
  auto stop = [&o](const std::string& w) -> Status {
    if (w != "stop") return Fail(Errorf("unknown flag %s", w));
    o.stop = true;
    return {};
  };
  auto detach = [&o] { o.detach = true; };
  Flags flags;
  flags.Value("--host", o.host)
      .Value("--port",
             [&o](std::string_view v) -> Status {
               o.port = ZAR_TRY(parseServePort(v));
               return {};
             })
      .Switch("--allow-remote", o.allowRemote)
      .Switch("--read-only", o.readOnly)
      .Switch("--open-browser", [&o] { o.openBrowser = true; })
      .Switch("-d", detach)
      .Switch("-D", detach)
      .Switch("--detach", detach)
      // Given apart, the next word is the address whatever it is, even empty; joined,
      // an empty address is refused.
      .Value("--profile", o.profile, Joined::Refused)
      .Missing("--profile requires an address (e.g. 127.0.0.1:6060)")
      .Value("--profile",
             [&o](std::string_view v) -> Status {
               if (v.empty()) return Fail(Error("--profile requires an address"));
               o.profile = std::string(v);
               return {};
             })
      .Words(stop);
  ZAR_CHECK(flags.Read(args));
  if (o.stop && (o.detach || !o.host.empty() || o.port != 0 || o.allowRemote || o.openBrowser || o.readOnly ||
                 !o.profile.empty())) {
    return Fail(Error("stop takes no flags"));
  }
  if (o.detach && !o.profile.empty()) return Fail(Error("--profile cannot be used with --detach"));
  return o;
}

int cmdServe(std::ostream& err, const std::string& root, std::span<const std::string> args) {
  auto o = parseServe(args);
  if (!o) return failWith(err, o.error(), 2);
  if (o->stop) return cmdServeStop(err, root);
  if (o->detach) return detachServe(err, root, o->host, o->port);
  return serveForeground(err, root, *o);
}

std::string healthzURL(const std::string& host, int64_t port) {
  std::string h = host;
  if (h.empty() || h == "::" || h == "[::]" || h == "0.0.0.0") h = "127.0.0.1";
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  return "http://" + h + ":" + std::to_string(port) + "/healthz";
}

std::string readServeLog(const std::string& zar_dir, int64_t offset) {
  auto data = base::ReadFileLimited(zar_dir + "/log/zar.log", kLogReadLimit);
  if (!data || static_cast<int64_t>(data->size()) <= offset) return {};
  return data->substr(static_cast<size_t>(offset));
}

std::vector<std::string> detachedArgs(std::span<const std::string> own_args) {
  std::vector<std::string> out;
  for (const std::string& a : own_args) {
    if (!isDetachWord(a)) out.push_back(a);
  }
  return out;
}

int detachServe(std::ostream& err, const std::string& root, const std::string& host, int64_t port) {
  auto wd = base::Abs(".");
  if (!wd) return failWith(err, wd.error(), 1);
  auto found = project::Discover(*wd, root);
  if (!found) return failWith(err, found.error(), 1);
  auto cfg = config::Load(*found);
  if (!cfg) return failWith(err, cfg.error(), 1);
  std::string eff_host = host.empty() ? cfg->Server.Host : host;
  int64_t eff_port = port > 0 ? port : cfg->Server.Port;
  if (auto running = projectServerRunning(*found)) return failWith(err, *running, 1);

  auto own = platform::CommandLine(::getpid());
  if (!own || own->empty()) {
    return failWith(err, own ? Error("cannot read this process's arguments") : own.error(), 1);
  }
  auto self = platform::SelfExecutable();
  std::string program = self ? *self : (*own)[0];

  // The log folder and file exist, and their size is known, before the child writes.
  const std::string zar_dir = *found + "/.zevarizov";
  const std::string log_dir = zar_dir + "/log";
  const std::string log_path = log_dir + "/zar.log";
  if (::mkdir(log_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return failWith(err, base::OsErr("mkdir", log_dir, errno), 1);
  }
  int64_t offset = 0;
  {
    platform::Fd log(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!log) return failWith(err, base::OsErr("open", log_path, errno), 1);
    struct stat st {};
    if (::fstat(log.Get(), &st) == 0) offset = st.st_size;
  }

  std::vector<std::string> argv = {program};
  for (std::string& a : detachedArgs(std::span(*own).subspan(1))) argv.push_back(std::move(a));
  // Adopted, the child's exit status reaches us if it fails to come up. Without
  // adoption the wait still sees it end, only not how.
  (void)platform::AdoptOrphans();
  auto pid = platform::StartDetached(argv, platform::CurrentEnvironment(), "", log_path);
  if (!pid) return failWith(err, pid.error(), 1);

  std::string poll_host = eff_host;
  if (poll_host.empty() || poll_host == "::" || poll_host == "[::]" || poll_host == "0.0.0.0") poll_host = "127.0.0.1";
  bool exited = false;
  Status up = waitUntilListening(*pid, *found, poll_host, eff_port, exited);
  std::string text = readServeLog(zar_dir, offset);
  if (!up) {
    // A child that ended printed why; its bare exit status would only come first and
    // hide it. One that printed nothing, or never answered, is reported by our words.
    std::string own = failureOutput(text);
    if (!exited || own.empty()) err << "zar: " << up.error().Message() << "\n";
    err << own;
    return 1;
  }
  err << text << "pid " << *pid << "\n";
  return 0;
}

bool isServeCommandLine(const std::vector<std::string>& words) {
  bool serve = false;
  for (const std::string& arg : words) {
    // /proc keeps the arguments apart; a word holding blanks is split as a shell would see it.
    size_t i = 0;
    while (i < arg.size()) {
      while (i < arg.size() && std::isspace(static_cast<unsigned char>(arg[i]))) ++i;
      size_t start = i;
      while (i < arg.size() && !std::isspace(static_cast<unsigned char>(arg[i]))) ++i;
      std::string_view w(arg.data() + start, i - start);
      if (w == "stop") return false;
      if (w == "serve") serve = true;
    }
  }
  return serve;
}

bool isServeProcess(pid_t pid, const std::string& root) {
  auto args = platform::CommandLine(pid);
  if (!args || args->empty() || !isServeCommandLine(*args)) return false;
  // Any copy of the program counts (an upgraded binary, a second build): the server
  // named in serve.pid may run another file than this command. A recycled pid is
  // told apart by its command line and by serving this project: its root found the
  // way its own run found it.
  auto g = parseGlobal(std::span(*args).subspan(1));
  if (!g) return false;
  std::error_code ec;
  std::filesystem::path cwd_path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  if (ec) return false;
  auto cwd = std::optional<std::string>(cwd_path.string());
  std::string root_opt = g->root;
  if (!root_opt.empty() && root_opt.front() != '/') root_opt = *cwd + "/" + root_opt;
  auto served = project::Discover(*cwd, root_opt);
  if (!served) return false;
  std::filesystem::path a = std::filesystem::weakly_canonical(*served, ec);
  if (ec) return false;
  std::filesystem::path b = std::filesystem::weakly_canonical(root, ec);
  return !ec && a == b;
}

std::optional<Error> serverRunning(const std::string& root, int64_t pid) {
  if (pid <= 0 || pid == ::getpid()) return std::nullopt;
  pid_t p = static_cast<pid_t>(pid);
  if (!platform::IsAlive(p) || !isServeProcess(p, root)) return std::nullopt;
  auto ports = platform::ListeningPorts(p);
  if (ports && !ports->empty()) {
    return Errorf("a server is already running for this project (pid %d, port %d); stop it with zar serve stop", pid,
                  ports->front());
  }
  return Errorf("a server is already running for this project (pid %d); stop it with zar serve stop", pid);
}

std::optional<Error> projectServerRunning(const std::string& root) {
  auto pid = server::ReadPID(root);
  if (!pid) return std::nullopt;
  return serverRunning(root, *pid);
}

int cmdServeStop(std::ostream& err, const std::string& root) {
  auto wd = base::Abs(".");
  if (!wd) return failWith(err, wd.error(), 1);
  auto found = project::Discover(*wd, root);
  if (!found) return failWith(err, found.error(), 1);
  auto pid = server::ReadPID(*found);
  if (!pid) {
    if (pid.error().Is(base::ErrNotExist)) {
      err << "zar: no server is running\n";
      return 1;
    }
    return failWith(err, pid.error(), 1);
  }
  pid_t p = static_cast<pid_t>(*pid);
  // Any serve run of this project counts, whichever copy of the program runs it, so a
  // live server is never taken for a stale file; a recycled pid is left alone.
  if (!platform::IsAlive(p) || !isServeProcess(p, *found)) {
    server::RemovePIDFile(*found);
    err << "zar: no server is running\n";
    return 1;
  }
  if (::kill(p, SIGKILL) != 0) return failWith(err, base::OsErr("kill", std::to_string(p), errno), 1);
  if (!waitGone(p, kStopWait)) {
    ::kill(p, SIGKILL);
    if (!waitGone(p, kSecondStopWait)) {
      err << "zar: server pid " << p << " did not stop\n";
      return 1;
    }
  }
  server::RemovePIDFile(*found);
  err << "Stopped.\n";
  return 0;
}

int runServe(const Invocation& inv) { return cmdServe(inv.err, inv.root, inv.args); }

}  // namespace zar::cli
