#include "cli/commands/hub.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "hub/serve.h"
#include "hub/server.h"
#include "net/client.h"
#include "platform/detach.h"
#include "platform/fd.h"
#include "platform/proc.h"
#include "platform/process.h"

namespace zar::cli {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHubUsage = "usage: zar hub serve|status|stop|backup|restore|export|gc|snapshot|audit|quota --data DIR";
constexpr std::string_view kServeUsage = "usage: zar hub serve --data DIR [--listen ADDR] [-d|--detach]";
constexpr auto kStartDeadline = 30s;
constexpr auto kPollEvery = 50ms;
constexpr auto kRequestTimeout = 200ms;
constexpr size_t kLogReadLimit = size_t{256} << 20;

bool isDetachWord(std::string_view w) { return w == "-d" || w == "-D" || w == "--detach"; }

int usageFail(std::ostream& err, const Error& e) { return failWith(err, e, 2); }

int cmdHubServe(std::ostream& err, std::span<const std::string> args) {
  auto o = parseHubServe(args);
  if (!o) return usageFail(err, o.error());
  if (o->detach) return detachHubServe(err, o->dataDir, o->listen);
  auto run = hub::Serve(o->dataDir, o->listen, &err);
  if (!run) return failWith(err, run.error(), 1);
  return 0;
}

int cmdHubStatus(std::ostream& err, std::span<const std::string> args) {
  auto o = parseHubDataFlag(args, "usage: zar hub status --data DIR");
  if (!o) return usageFail(err, o.error());
  auto st = hub::Status(o->dataDir);
  if (!st) return failWith(err, st.error(), 1);
  if (o->json) {
    auto text = json::Encode(*st);
    auto indented = text ? json::Indent(*text) : text;
    if (!indented) return failWith(err, indented.error(), 1);
    err << *indented << "\n";
    return 0;
  }
  err << "state      " << st->State << "\n";
  if (st->PID > 0) err << "pid        " << st->PID << "\n";
  if (!st->Listen.empty()) err << "listen     " << st->Listen << "\n";
  if (!st->Protocol.empty()) err << "protocol   " << st->Protocol << "\n";
  if (!st->StartedAt.empty()) err << "started    " << st->StartedAt << "\n";
  err << "rooms      " << st->RoomCount << "\n";
  err << "blob bytes " << st->BlobBytes << "\n";
  return 0;
}

int cmdHubStop(std::ostream& err, std::span<const std::string> args) {
  auto o = parseHubDataFlag(args, "usage: zar hub stop --data DIR");
  if (!o) return usageFail(err, o.error());
  auto ok = hub::Stop(o->dataDir);
  if (!ok) return failWith(err, ok.error(), 1);
  err << "Stopped.\n";
  return 0;
}

// How the detached child ended, once it has.
std::optional<Error> childEnded(pid_t pid) {
  auto reaped = platform::TryReap(pid);
  if (reaped) {
    if (!reaped->has_value()) return std::nullopt;
    if (!(*reaped)->Success()) return Error((*reaped)->String());
    return Error("hub exited before it was listening");
  }
  if (platform::IsAlive(pid)) return std::nullopt;
  return Error("hub exited before it was listening");
}

bool statusAnswers200(const std::string& url) {
  net::FetchOptions fo;
  fo.Timeout = kRequestTimeout;
  fo.Headers.Set(std::string(hub::ProtocolHeader), std::string(hub::HubProtocol));
  fo.WantBody = [](int, int64_t) { return false; };
  auto r = net::Get(base::Context::Background(), url, fo);
  return r && r->Status == 200;
}

}  // namespace

int cmdHub(std::ostream& err, std::span<const std::string> args) {
  if (args.empty()) {
    err << "zar: " << kHubUsage << "\n";
    return 2;
  }
  const std::string& word = args[0];
  auto rest = args.subspan(1);
  if (word == "serve") return cmdHubServe(err, rest);
  if (word == "status") return cmdHubStatus(err, rest);
  if (word == "stop") return cmdHubStop(err, rest);
  if (word == "backup") return cmdHubBackup(err, rest);
  if (word == "restore") return cmdHubRestore(err, rest);
  if (word == "export") return cmdHubExport(err, rest);
  if (word == "gc") return cmdHubGC(err, rest);
  if (word == "snapshot") return cmdHubSnapshot(err, rest);
  if (word == "audit") return cmdHubAudit(err, rest);
  if (word == "quota") return cmdHubQuota(err, rest);
  err << "zar: unknown hub command " << base::Quote(word) << "\n";
  return 2;
}

Result<hubServeOptions> parseHubServe(std::span<const std::string> args) {
  hubServeOptions o;
  auto detach = [&o] { o.detach = true; };
  auto usage = []() -> Status { return Fail(Error(std::string(kServeUsage))); };
  Flags flags;
  flags.Switch("-d", detach)
      .Switch("-D", detach)
      .Switch("--detach", detach)
      .Value("--data", o.dataDir)
      .Missing("--data requires a path")
      .Value("--listen", o.listen)
      .Missing("--listen requires an address")
      .Switch("--help", [] {})
      .Switch("-h", [] {});
  // --help and -h refuse with the usage text, in their place among the words.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      ZAR_CHECK(flags.Read(args.subspan(0, i)));
      return Fail(usage().error());
    }
  }
  ZAR_CHECK(flags.Read(args));
  if (base::TrimSpace(o.dataDir).empty()) return Fail(usage().error());
  return o;
}

Result<hubDataOptions> parseHubDataFlag(std::span<const std::string> args, const std::string& usage) {
  hubDataOptions o;
  Flags flags;
  flags.Value("--data", o.dataDir)
      .Missing("--data requires a path")
      .Switch("--json", o.json)
      .KeepUnknown()
      .Words([&usage](const std::string&) -> Status { return Fail(Error(usage)); });
  ZAR_CHECK(flags.Read(args));
  if (base::TrimSpace(o.dataDir).empty()) return Fail(Error(usage));
  return o;
}

Result<hubLog> openHubLog(const std::string& data_dir) {
  ZAR_CHECK(base::MkdirAll(data_dir, 0755));
  std::string path = base::Join(data_dir, "hub.log");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(base::OsErr("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(base::OsErr("stat", path, e));
  }
  return hubLog{fd, static_cast<int64_t>(st.st_size)};
}

std::string readHubLog(const std::string& data_dir, int64_t offset) {
  auto data = base::ReadFileLimited(base::Join(data_dir, "hub.log"), kLogReadLimit);
  if (!data || static_cast<int64_t>(data->size()) <= offset) return {};
  return data->substr(static_cast<size_t>(offset));
}

std::string hubStatusURL(const std::string& listen) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return "http://" + listen + "/hub/v1/status";
  std::string host = listen.substr(0, colon);
  std::string port = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos) return "http://" + listen + "/hub/v1/status";
  if (host.empty() || host == "::" || host == "0.0.0.0") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + port + "/hub/v1/status";
}

Status waitUntilHubListening(pid_t child, const std::string& data_dir, const std::string& status_url) {
  auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  for (;;) {
    std::this_thread::sleep_for(kPollEvery);
    // Another hub already on the port answers too: only the child's own pid file
    // makes the answer the child's. Once it names the child, the address is the one
    // the child bound (port 0 asks for any), which it writes beside its pid.
    auto named = hub::ReadPID(data_dir);
    if (named && *named == child) {
      std::string url = status_url;
      hub::HubMeta meta;
      if (hub::ReadMeta(data_dir, meta) && !base::TrimSpace(meta.Listen).empty()) url = hubStatusURL(meta.Listen);
      if (statusAnswers200(url)) return {};
    }
    if (auto ended = childEnded(child)) return Fail(*ended);
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      for (int i = 0; i < 100 && !childEnded(child); ++i) std::this_thread::sleep_for(kPollEvery / 5);
      return Fail(Error("hub did not start listening"));
    }
  }
}

int detachHubServe(std::ostream& err, const std::string& data_dir, const std::string& listen) {
  hub::RunningHub live = hub::Running(data_dir);
  if (live.Running) {
    err << "zar: hub already running (pid " << live.PID << ")\n";
    return 1;
  }
  auto own = platform::CommandLine(::getpid());
  if (!own || own->empty()) {
    return failWith(err, own ? Error("cannot read this process's arguments") : own.error(), 1);
  }
  auto self = platform::SelfExecutable();
  std::string program = self ? *self : (*own)[0];
  auto log = openHubLog(data_dir);
  if (!log) return failWith(err, log.error(), 1);
  // The child opens the log itself; ours only fixed the offset.
  ::close(log->fd);
  std::vector<std::string> argv = {program};
  for (size_t i = 1; i < own->size(); ++i) {
    if (!isDetachWord((*own)[i])) argv.push_back((*own)[i]);
  }
  (void)platform::AdoptOrphans();
  auto pid = platform::StartDetached(argv, platform::CurrentEnvironment(), "", base::Join(data_dir, "hub.log"));
  if (!pid) return failWith(err, pid.error(), 1);
  Status up = waitUntilHubListening(*pid, data_dir, hubStatusURL(listen.empty() ? std::string(hub::DefaultListen) : listen));
  std::string text = readHubLog(data_dir, log->offset);
  if (!up) {
    if (!text.empty()) err << text;
    else err << "zar: " << up.error().Message() << "\n";
    return 1;
  }
  err << text << "pid " << *pid << "\n";
  return 0;
}

int runHub(const Invocation& inv) { return cmdHub(inv.err, inv.args); }

}  // namespace zar::cli
