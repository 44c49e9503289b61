// The hub process in this process: Serve's output, runtime files, refusals and
// read time-out (stopped through the test seam rather than a signal), and the
// offline functions over runtime files written by hand.
#include "hub/serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "../support/tempdir.h"
#include "base/context.h"
#include "base/ed25519.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/strings.h"
#include "platform/proc.h"
#include "hub/sign.h"
#include "hub/store.h"
#include "net/websocket.h"
#include "platform/process.h"

namespace zar::hub {
namespace {

using namespace std::chrono_literals;
using zar::testing::ReadFile;
using zar::testing::TempDir;

// A hub served on a thread of the test, on a free loopback port, until Stop.
class ServedHub {
 public:
  explicit ServedHub(const std::string& dir, ServeLimits limits = {}, std::string listen = "127.0.0.1:0")
      : dir_(dir), stop_(base::WithCancel(base::Context::Background())) {
    thread_ = std::thread([this, limits, listen] { result_ = serveForTest(dir_, listen, &out_, limits, stop_.ctx); });
    for (int i = 0; i < 400 && !base::Exists(dir_ + "/hub.meta.json"); ++i) std::this_thread::sleep_for(10ms);
  }
  ~ServedHub() { (void)Stop(); }
  zar::Status Stop() {
    if (thread_.joinable()) {
      stop_.cancel();
      thread_.join();
    }
    return result_;
  }
  std::string Out() const { return out_.str(); }
  // The port out of hub.meta.json.
  int Port() const {
    HubMeta m;
    if (!ReadMeta(dir_, m)) return 0;
    return std::stoi(m.Listen.substr(m.Listen.rfind(':') + 1));
  }

 private:
  std::string dir_;
  base::CancelableContext stop_;
  std::ostringstream out_;  // written by the serving thread only until it is joined
  zar::Status result_;
  std::thread thread_;
};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(HubServe, RunsWritesRuntimeFilesAndCleansUp) {
  TempDir tmp;
  std::string dir = tmp / "data";
  std::string listen;
  {
    ServedHub hub(dir);
    int port = hub.Port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(ReadFile(dir + "/hub.pid"), std::to_string(::getpid()) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/hub.pid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::string meta = ReadFile(dir + "/hub.meta.json");
    listen = "127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(meta.starts_with("{\"listen\":\"" + listen + "\",\"startedAt\":\"")) << meta;
    EXPECT_TRUE(meta.ends_with("Z\",\"protocol\":\"zar.multiplayer.hub/v1\"}")) << meta;

    // A second hub on the taken address is refused and leaves the first one's pid file.
    TempDir other;
    std::ostringstream out2;
    auto second = serveForTest(other / "data", listen, &out2, {}, base::Context::Background());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), "hub: cannot listen on " + listen +
                                            ": address already in use; pick another port with --listen ADDR");
    EXPECT_FALSE(base::Exists(other / "data/hub.pid"));
    EXPECT_EQ(ReadFile(dir + "/hub.pid"), std::to_string(::getpid()) + "\n");

    ASSERT_TRUE(hub.Stop());
    EXPECT_EQ(hub.Out(), "hub: opening data directory\nhub: opening hub database\nhub: listening on " + listen +
                             "\nhub: shutting down\nhub: closing hub database\n");
  }
  EXPECT_FALSE(base::Exists(dir + "/hub.pid"));
  // The last start is still described once the hub has stopped.
  auto st = Status(dir);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->State, "stopped");
  EXPECT_EQ(st->Listen, listen);
  EXPECT_EQ(st->Protocol, "zar.multiplayer.hub/v1");
  EXPECT_EQ(st->StartedAt.size(), std::string("2026-01-01T00:00:00Z").size());
}

TEST(HubServe, CutsOffABodyThatDoesNotArriveInTime) {
  TempDir tmp;
  ServeLimits limits;
  limits.ReadTimeout = 300ms;
  ServedHub hub(tmp / "data", limits);
  int fd = connectTo(hub.Port());
  ASSERT_GE(fd, 0);
  std::string head = "POST /hub/v1/rooms HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n{\"name\":";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // The rest never comes: the hub answers or hangs up on its own, well before our bound.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the connection was never cut off";
  char buf[4096];
  std::string got;
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(got.find("201"), std::string::npos) << got;
  EXPECT_TRUE(hub.Stop());
}

TEST(HubServe, UnusableDataDirectoryIsReported) {
  TempDir tmp;
  tmp.Write("file", "x");
  std::ostringstream out;
  auto r = serveForTest(tmp / "file", "127.0.0.1:0", &out, {}, base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("hub: opening data directory: ")) << r.error().Message();
  EXPECT_EQ(out.str(), "hub: opening data directory\n");
}

TEST(HubStatus, NeverRunFolderIsStoppedWithCountsOnly) {
  TempDir tmp;
  std::string dir = tmp / "new/data";
  auto st = Status(dir);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->State, "stopped");
  EXPECT_EQ(st->PID, 0);
  EXPECT_EQ(st->RoomCount, 0);
  EXPECT_EQ(st->BlobBytes, 0);
  auto text = json::Encode(*st);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"state":"stopped","roomCount":0,"blobBytes":0})");
  EXPECT_TRUE(base::Exists(dir + "/hub.sqlite"));
  EXPECT_TRUE(base::Exists(dir + "/blobs"));

  auto blank = Status("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "hub: data directory is required");
}

TEST(HubPidFile, UnreadableContentIsInvalid) {
  for (std::string content : {"0\n", "-5\n", "hub\n", "12abc", ""}) {
    SCOPED_TRACE(content);
    TempDir tmp;
    tmp.Write("hub.pid", content);
    auto stop = Stop(tmp.Path());
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().Message(), "hub: invalid pid file " + tmp.Path() + "/hub.pid");
    EXPECT_FALSE(Running(tmp.Path()).Running);
    EXPECT_TRUE(RequireStopped(tmp.Path()));
    EXPECT_TRUE(base::Exists(tmp / "hub.pid"));
  }
}

TEST(HubPidFile, StaleOrForeignPidIsRemovedAndNeverSignalled) {
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  // A live process that is no hub (this test itself): a pid reused since the hub ended.
  for (pid_t pid : {gone, ::getpid()}) {
    SCOPED_TRACE(pid);
    TempDir tmp;
    tmp.Write("hub.pid", std::to_string(pid) + "\n");
    RunningHub r = Running(tmp.Path());
    EXPECT_FALSE(r.Running);
    EXPECT_EQ(r.PID, pid);
    auto stop = Stop(tmp.Path());
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().Message(), "hub: no hub is running");
    EXPECT_FALSE(base::Exists(tmp / "hub.pid"));
  }
  TempDir none;
  auto stop = Stop(none.Path());
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Message(), "hub: no hub is running");
}

// Run by the next test as a stand-in hub: this very program with `hub serve` among its
// words, as a live hub's command line reads. Alone it does nothing.
TEST(HubStandIn, WaitsToBeStopped) {
  if (::getenv("ZAR_HUB_STAND_IN") == nullptr) GTEST_SKIP();
  std::this_thread::sleep_for(60s);
}

TEST(HubPidFile, LiveHubIsRunningAndStops) {
  TempDir tmp;
  auto self = platform::SelfExecutable();
  ASSERT_TRUE(self);
  platform::SpawnOptions opts{{*self, "hub", "serve", "--gtest_filter=HubStandIn.WaitsToBeStopped"},
                              {"ZAR_HUB_STAND_IN=1"},
                              "",
                              platform::Stdio::Null(),
                              platform::Stdio::Null(),
                              platform::Stdio::Null()};
  auto child = platform::Spawn(std::move(opts));
  ASSERT_TRUE(child) << child.error().Message();
  // Its command line is read once exec has replaced the fork's.
  for (int i = 0; i < 200; ++i) {
    auto args = platform::CommandLine(child->Pid());
    if (args && args->size() > 1 && (*args)[1] == "hub") break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(WritePID(tmp.Path(), child->Pid()));
  RunningHub r = Running(tmp.Path());
  EXPECT_TRUE(r.Running);
  EXPECT_EQ(r.PID, child->Pid());
  auto refused = RequireStopped(tmp.Path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "hub: a hub is already running (pid " + std::to_string(child->Pid()) +
                                           "); run: zar hub stop --data " + tmp.Path());
  // Stop waits for the process to be gone; reap it meanwhile, as its parent.
  std::thread reaper([&] { (void)child->Wait(); });
  auto stop = Stop(tmp.Path());
  reaper.join();
  EXPECT_TRUE(stop) << stop.error().Message();
  EXPECT_FALSE(base::Exists(tmp / "hub.pid"));
}

TEST(HubRuntimeFiles, WriteAndReadBack) {
  TempDir tmp;
  ASSERT_TRUE(WritePID(tmp.Path(), 4242));
  EXPECT_EQ(ReadFile(tmp / "hub.pid"), "4242\n");
  auto pid = ReadPID(tmp.Path());
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, 4242);
  EXPECT_FALSE(WritePID(" ", 1));

  ASSERT_TRUE(WriteMeta(tmp.Path(), "127.0.0.1:7420", "2026-01-02T03:04:05Z", "  "));
  EXPECT_EQ(ReadFile(tmp / "hub.meta.json"),
            R"({"listen":"127.0.0.1:7420","startedAt":"2026-01-02T03:04:05Z","protocol":"zar.multiplayer.hub/v1"})");
  HubMeta m;
  ASSERT_TRUE(ReadMeta(tmp.Path(), m));
  EXPECT_EQ(m.Listen, "127.0.0.1:7420");
  for (std::string bad : {"[1,2]", "{\"listen\":5}", "not json"}) {
    tmp.Write("hub.meta.json", bad);
    EXPECT_FALSE(ReadMeta(tmp.Path(), m)) << bad;
  }
}

// The shutdown ends open event sockets itself instead of waiting out its grace period
// for them: with a grace of an hour, Stop returns only because it does.
TEST(HubServe, ShutdownEndsOpenEventSockets) {
  TempDir tmp;
  const std::string dir = tmp / "data";
  auto person = base::NewEd25519KeyPair();
  auto device = base::NewEd25519KeyPair();
  ASSERT_TRUE(person && device);
  std::string room, audience;
  {
    auto store = OpenStore(dir);
    ASSERT_TRUE(store) << store.error().Message();
    auto made = (*store)->CreateRoom(base::Context::Background(), "",
                                     {Member{base::HexEncode(person->PublicKey), base::HexEncode(device->PublicKey)}});
    ASSERT_TRUE(made);
    room = made->ID;
    audience = *(*store)->HubAudience();
    (void)(*store)->Close();
  }
  ServeLimits limits;
  limits.ShutdownGrace = std::chrono::hours(1);
  ServedHub hub(dir, limits);
  ASSERT_GT(hub.Port(), 0);
  Request req;
  req.Method = "GET";
  req.RawPath = "/hub/v1/rooms/" + room + "/events";
  ASSERT_TRUE(SignRequest(req, "", audience, person->PrivateKey, device->PrivateKey));
  net::DialOptions opts;
  for (const auto& [k, v] : req.Headers) opts.Headers.Add(k, v);
  auto ws = net::DialWebSocket(base::Context::Background(),
                               "ws://127.0.0.1:" + std::to_string(hub.Port()) + req.Target(), opts);
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE(hub.Stop());
  auto m = (*ws)->Read(5s);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(net::ErrWebSocketClosed)) << m.error().Message();
  EXPECT_TRUE(hub.Out().ends_with("hub: shutting down\nhub: closing hub database\n")) << hub.Out();
}

}  // namespace
}  // namespace zar::hub
