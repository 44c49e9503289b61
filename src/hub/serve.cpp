#include "hub/serve.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fsutil.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "hub/store.h"
#include "net/server.h"
#include "platform/proc.h"
#include "platform/signals.h"

namespace zar::hub {

namespace {

using namespace std::chrono_literals;

constexpr auto kStopWait = 15s;
constexpr auto kKillWait = 2s;
constexpr auto kPollEvery = 50ms;
constexpr size_t kRuntimeFileLimit = 64 << 10;

std::string pidPath(std::string_view dir) { return base::Join(std::string(dir), "hub.pid"); }
std::string metaPath(std::string_view dir) { return base::Join(std::string(dir), "hub.meta.json"); }

std::string withoutDeletedMark(std::string path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// `hub serve` among the words, as the detached start and a foreground run both leave it.
bool isHubServeCommandLine(const std::vector<std::string>& args) {
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "hub" && args[i + 1] == "serve") return true;
  }
  return false;
}

bool waitGone(int64_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (platform::IsAlive(static_cast<pid_t>(pid))) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kPollEvery);
  }
  return true;
}

// The caller's wait: ended by a stop request or by the server's own end, whichever
// comes first.
struct Wake {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool ended = false;
  zar::Status result;
};

zar::Status run(std::string_view data_dir, std::string_view listen, std::ostream& out, const ServeLimits& limits,
                const base::Context& stop, bool watch_signals) {
  auto wake = std::make_shared<Wake>();
  auto request_stop = [wake] {
    std::lock_guard lock(wake->mu);
    wake->stop = true;
    wake->cv.notify_all();
  };
  // Before any thread of ours starts (the presence sweep, the server's workers), so
  // that every one of them inherits the blocked signals.
  std::unique_ptr<platform::SignalWatcher> watcher;
  if (watch_signals) {
    auto w = platform::SignalWatcher::Start([request_stop](int, int) { request_stop(); });
    if (!w) return Fail(w.error());
    watcher = std::move(*w);
  }
  base::DoneRegistration on_stop = stop.OnDone(request_stop);

  out << "hub: opening data directory\n" << std::flush;
  if (auto ok = PrepareDataDir(data_dir); !ok) return Fail(Wrap(ok.error(), "hub: opening data directory"));
  std::string dir(base::TrimSpace(data_dir));
  out << "hub: opening hub database\n" << std::flush;
  auto opened = openStoreDB(dir);
  if (!opened) return Fail(Wrap(opened.error(), "hub: opening hub database"));
  std::shared_ptr<Store> store = *opened;
  bool pid_written = false;
  struct Closing {
    std::ostream& out;
    Store& store;
    std::string dir;
    bool& pid_written;
    std::unique_ptr<platform::SignalWatcher>& watcher;
    ~Closing() {
      watcher.reset();
      if (pid_written) RemovePID(dir);
      out << "hub: closing hub database\n" << std::flush;
      (void)store.Close();
    }
  } closing{out, *store, dir, pid_written, watcher};

  net::ServerOptions so;
  so.ReadTimeout = limits.ReadTimeout;
  so.WriteTimeout = limits.WriteTimeout;
  so.IdleTimeout = limits.IdleTimeout;
  // One limit for the whole request, its header included.
  so.ReadHeaderTimeout = limits.ReadTimeout;
  auto api = NewServer(store);
  auto http = std::make_shared<net::Server>(api->Handler(), so);
  http->RegisterOnShutdown([api] { api->EndEventSockets(); });
  std::string addr = listen.empty() ? std::string(DefaultListen) : std::string(listen);
  if (auto ok = http->Listen(addr); !ok) {
    if (ok.error().Message().find("ddress already in use") != std::string::npos) {
      return Fail(Errorf("hub: cannot listen on %s: address already in use; pick another port with --listen ADDR", addr));
    }
    return Fail(Errorf("hub: cannot listen on %s: %v", addr, ok.error()));
  }
  std::string bound = http->Addr();
  out << "hub: listening on " << bound << "\n" << std::flush;
  if (auto ok = WritePID(dir, ::getpid()); !ok) return Fail(Wrap(ok.error(), "hub: write pid"));
  HubMeta meta = DefaultMeta(bound);
  if (auto ok = WriteMeta(dir, meta.Listen, meta.StartedAt, meta.Protocol); !ok) {
    RemovePID(dir);
    return Fail(Wrap(ok.error(), "hub: write meta"));
  }
  pid_written = true;

  std::thread serving([http, wake] {
    zar::Status r = http->Serve();
    std::lock_guard lock(wake->mu);
    wake->result = std::move(r);
    wake->ended = true;
    wake->cv.notify_all();
  });
  bool stopped = false;
  zar::Status result;
  {
    std::unique_lock lock(wake->mu);
    wake->cv.wait(lock, [&] { return wake->stop || wake->ended; });
    stopped = wake->stop && !wake->ended;
    if (!stopped) result = wake->result;
  }
  if (stopped) {
    out << "hub: shutting down\n" << std::flush;
    auto grace = base::WithTimeout(base::Context::Background(), limits.ShutdownGrace);
    (void)http->Shutdown(grace.ctx);
    http->Close();
  }
  serving.join();
  if (stopped) return {};
  if (!result && result.error().Is(net::ErrServerClosed)) return {};
  return result;
}

}  // namespace

zar::Status Serve(std::string_view data_dir, std::string_view listen, std::ostream* out) {
  return run(data_dir, listen, out ? *out : std::cerr, ServeLimits{}, base::Context::Background(), true);
}

zar::Status serveForTest(std::string_view data_dir, std::string_view listen, std::ostream* out, const ServeLimits& limits,
                      const base::Context& stop) {
  return run(data_dir, listen, out ? *out : std::cerr, limits, stop, false);
}

zar::Status WritePID(std::string_view data_dir, int64_t pid) {
  std::string dir(base::TrimSpace(data_dir));
  if (dir.empty()) return Fail(Error("hub: data directory is required"));
  return base::WriteFileAtomic(pidPath(data_dir), std::to_string(pid) + "\n", 0644);
}

Result<int64_t> ReadPID(std::string_view data_dir) {
  std::string path = pidPath(data_dir);
  auto text = ZAR_TRY(base::ReadFileLimited(path, kRuntimeFileLimit));
  std::string_view t = base::TrimSpace(text);
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || pid <= 0) {
    return Fail(Errorf("hub: invalid pid file %s", path));
  }
  return pid;
}

void RemovePID(std::string_view data_dir) { ::unlink(pidPath(data_dir).c_str()); }

zar::Status WriteMeta(std::string_view data_dir, std::string_view listen, std::string_view started_at,
                      std::string_view protocol) {
  HubMeta m{std::string(listen), std::string(started_at),
            base::TrimSpace(protocol).empty() ? std::string(HubProtocol) : std::string(protocol)};
  auto text = ZAR_TRY(json::Encode(m));
  return base::WriteFileAtomic(metaPath(data_dir), text, 0644);
}

bool ReadMeta(std::string_view data_dir, HubMeta& out) {
  auto text = base::ReadFileLimited(metaPath(data_dir), kRuntimeFileLimit);
  if (!text) return false;
  auto v = json::Parse(*text);
  if (!v || !v->IsObject()) return false;
  HubMeta m;
  if (!json::Decode(*text, m)) return false;
  out = std::move(m);
  return true;
}

HubMeta DefaultMeta(std::string_view listen) {
  return HubMeta{std::string(listen), base::FormatRfc3339(base::Time::Now()), std::string(HubProtocol)};
}

bool processAlive(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  pid_t p = static_cast<pid_t>(pid);
  if (!platform::IsAlive(p)) return false;
  auto args = platform::CommandLine(p);
  if (!args || !isHubServeCommandLine(*args)) return false;
  auto theirs = platform::ExecutablePath(p);
  auto ours = platform::SelfExecutable();
  return theirs && ours && withoutDeletedMark(*theirs) == withoutDeletedMark(*ours);
}

zar::Status signalStop(int64_t pid) {
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return Fail(base::OsErr("kill", std::to_string(pid), errno));
  return {};
}

zar::Status killProcess(int64_t pid) {
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return Fail(base::OsErr("kill", std::to_string(pid), errno));
  return {};
}

RunningHub Running(std::string_view data_dir) {
  RunningHub r;
  auto pid = ReadPID(data_dir);
  if (!pid) return r;
  r.PID = *pid;
  r.Running = processAlive(*pid);
  return r;
}

zar::Status RequireStopped(std::string_view data_dir) {
  RunningHub r = Running(data_dir);
  if (!r.Running) return {};
  return Fail(Errorf("hub: a hub is already running (pid %d); run: zar hub stop --data %s", r.PID, data_dir));
}

Result<HubStats> OfflineStats(std::string_view data_dir) {
  auto store = ZAR_TRY(OpenStore(data_dir));
  HubStats s;
  auto rooms = store->RoomCount(base::Context::Background());
  auto bytes = store->BlobBytesOnDisk();
  (void)store->Close();
  if (!rooms) return Fail(rooms.error());
  if (!bytes) return Fail(bytes.error());
  s.RoomCount = *rooms;
  s.BlobBytes = *bytes;
  return s;
}

Result<HubStatus> Status(std::string_view data_dir) {
  std::string dir(base::TrimSpace(data_dir));
  if (dir.empty()) return Fail(Error("hub: data directory is required"));
  auto stats = ZAR_TRY(OfflineStats(dir));
  HubStatus st;
  st.State = "stopped";
  st.RoomCount = stats.RoomCount;
  st.BlobBytes = stats.BlobBytes;
  RunningHub r = Running(dir);
  if (r.Running) {
    st.State = "running";
    st.PID = r.PID;
  }
  HubMeta m;
  if (ReadMeta(dir, m)) {
    st.Listen = m.Listen;
    st.StartedAt = m.StartedAt;
    st.Protocol = m.Protocol;
  }
  return st;
}

zar::Status Stop(std::string_view data_dir) {
  auto pid = ReadPID(data_dir);
  if (!pid) {
    if (pid.error().Is(base::ErrNotExist)) return Fail(Error("hub: no hub is running"));
    return Fail(pid.error());
  }
  if (!processAlive(*pid)) {
    RemovePID(data_dir);
    return Fail(Error("hub: no hub is running"));
  }
  ZAR_CHECK(signalStop(*pid));
  if (!waitGone(*pid, kStopWait)) {
    (void)killProcess(*pid);
    if (!waitGone(*pid, kKillWait)) return Fail(Errorf("hub: process %d did not stop", *pid));
  }
  RemovePID(data_dir);
  return {};
}

}  // namespace zar::hub
