// `zar hub` as the built program: a foreground hub ended by SIGINT or SIGTERM, and
// the detached start beside `hub status` and `hub stop`, all on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/strings.h"
#include "hub/serve.h"
#include "platform/process.h"
#include "ports.h"
#include "served.h"

namespace zar::e2e {
namespace {

using namespace std::chrono_literals;
using zar::testing::ReadFile;
using zar::testing::TempDir;

struct Started {
  platform::Child child;
  bool ok = false;
};

// zar with args in dir, standard output and error into out.txt and err.txt there.
Started startZar(const TempDir& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {kServedZar};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::SpawnOptions opts{argv,
                              {"PATH=/usr/bin:/bin"},
                              dir.Path(),
                              platform::Stdio::Null(),
                              platform::Stdio::File(dir / "hub-out.txt"),
                              platform::Stdio::File(dir / "hub-err.txt")};
  Started s;
  auto child = platform::Spawn(std::move(opts));
  EXPECT_TRUE(child) << child.error().Message();
  if (child) {
    s.child = std::move(*child);
    s.ok = true;
  }
  return s;
}

bool waitForFile(const std::string& path, bool present) {
  for (int i = 0; i < 1000; ++i) {
    if (base::Exists(path) == present) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A command's run with only its own standard error.
Ran runZar(const TempDir& dir, std::vector<std::string> args) {
  (void)base::RemoveAll(dir / "err.txt");
  return RunIn(dir, std::move(args));
}

// Whatever a failed test left serving is stopped.
struct StopOnExit {
  const TempDir& dir;
  std::string data;
  ~StopOnExit() { (void)runZar(dir, {"hub", "stop", "--data", data}); }
};

TEST(HubE2E, ForegroundHubStopsInOrderOnEitherSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    StopOnExit guard{dir, "data"};
    Started s = startZar(dir, {"hub", "serve", "--data", "data", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(waitForFile(dir / "data/hub.pid", true));
    ASSERT_TRUE(waitForFile(dir / "data/hub.meta.json", true));
    EXPECT_EQ(ReadFile(dir / "data/hub.pid"), std::to_string(s.child.Pid()) + "\n");
    hub::HubMeta meta;
    ASSERT_TRUE(hub::ReadMeta(dir / "data", meta));
    EXPECT_TRUE(meta.Listen.starts_with("127.0.0.1:") && meta.Listen != "127.0.0.1:0") << meta.Listen;

    // Beside the live hub: its status.
    Ran st = runZar(dir, {"hub", "status", "--data", "data"});
    EXPECT_EQ(st.code, 0);
    EXPECT_TRUE(st.err.starts_with("state      running\npid        " + std::to_string(s.child.Pid()) + "\nlisten     " +
                                   meta.Listen + "\nprotocol   zar.multiplayer.hub/v1\nstarted    "))
        << st.err;

    ASSERT_TRUE(s.child.Kill(sig));
    auto end = s.child.Wait();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->Success()) << end->String();
    EXPECT_EQ(ReadFile(dir / "hub-err.txt"), "hub: opening data directory\nhub: opening hub database\nhub: listening on " +
                                             meta.Listen + "\nhub: shutting down\nhub: closing hub database\n");
    EXPECT_EQ(ReadFile(dir / "hub-out.txt"), "");
    EXPECT_FALSE(base::Exists(dir / "data/hub.pid"));
    EXPECT_TRUE(base::Exists(dir / "data/hub.meta.json"));
  }
}

TEST(HubE2E, DetachedStartsBesideStatusAndStop) {
  TempDir dir;
  StopOnExit guard{dir, "data"};
  const std::string listen = "127.0.0.1:" + std::to_string(FreePort());
  const std::string startLines =
      "hub: opening data directory\nhub: opening hub database\nhub: listening on " + listen + "\n";
  int starts = 0;
  for (std::string word : {"-d", "-D", "--detach"}) {
    SCOPED_TRACE(word);
    Ran up = runZar(dir, {"hub", "serve", word, "--data", "data", "--listen", listen});
    ++starts;
    ASSERT_EQ(up.code, 0) << up.err;
    auto pid = hub::ReadPID(dir / "data");
    ASSERT_TRUE(pid);
    // Only this start's lines, though hub.log keeps every start's.
    EXPECT_EQ(up.err, startLines + "pid " + std::to_string(*pid) + "\n");
    std::string log = ReadFile(dir / "data/hub.log");
    EXPECT_EQ(base::Split(log, "hub: listening on ").size(), static_cast<size_t>(starts + 1)) << log;

    if (word == "-D") {
      // A second detached start beside the live hub starts nothing.
      Ran again = runZar(dir, {"hub", "serve", "-d", "--data", "data", "--listen", listen});
      EXPECT_EQ(again.code, 1);
      EXPECT_EQ(again.err, "zar: hub already running (pid " + std::to_string(*pid) + ")\n");
      EXPECT_EQ(base::Split(ReadFile(dir / "data/hub.log"), "hub: opening data directory").size(),
                static_cast<size_t>(starts + 1));
      // Another directory's hub on the taken port fails, and says so in its own words.
      Ran taken = runZar(dir, {"hub", "serve", "-d", "--data", "other", "--listen", listen});
      EXPECT_EQ(taken.code, 1);
      EXPECT_TRUE(taken.err.ends_with("zar: hub: cannot listen on " + listen +
                                      ": address already in use; pick another port with --listen ADDR\n"))
          << taken.err;
      EXPECT_TRUE(taken.err.starts_with("hub: opening data directory\n")) << taken.err;
      Ran json = runZar(dir, {"hub", "status", "--json", "--data", "data"});
      EXPECT_EQ(json.code, 0);
      EXPECT_TRUE(json.err.starts_with("{\n  \"state\": \"running\",\n  \"pid\": " + std::to_string(*pid) + ",\n"))
          << json.err;
    }

    Ran stop = runZar(dir, {"hub", "stop", "--data", "data"});
    EXPECT_EQ(stop.code, 0);
    EXPECT_EQ(stop.err, "Stopped.\n");
    EXPECT_FALSE(base::Exists(dir / "data/hub.pid"));
  }
  Ran stop = runZar(dir, {"hub", "stop", "--data", "data", "--json"});
  EXPECT_EQ(stop.code, 1);
  EXPECT_EQ(stop.err, "zar: hub: no hub is running\n");
  Ran st = runZar(dir, {"hub", "status", "--data", "data"});
  EXPECT_EQ(st.code, 0);
  EXPECT_TRUE(st.err.starts_with("state      stopped\nlisten     " + listen + "\n")) << st.err;
  EXPECT_TRUE(st.err.ends_with("rooms      0\nblob bytes 0\n")) << st.err;
}

}  // namespace
}  // namespace zar::e2e
