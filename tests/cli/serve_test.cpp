// The serve command's options, health URL, child arguments and the stop's refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "cli/commands/serve.h"
#include "platform/process.h"
#include "test_util.h"

namespace zar::cli {
namespace {

using testing::Chdir;
using testing::TempDir;

TEST(ServeOptionsTest, ParseErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"stop", "--port", "9000"}, "stop takes no flags"},
      {{"stop", "-d"}, "stop takes no flags"},
      {{"--read-only", "stop"}, "stop takes no flags"},
      {{"-d", "--profile", "127.0.0.1:6060"}, "--profile cannot be used with --detach"},
      {{"--port", "0"}, "invalid --port"},
      {{"--port", "-5"}, "invalid --port"},
      {{"--port=abc"}, "invalid --port"},
      {{"--port"}, "--port requires a value"},
      {{"--host"}, "--host requires a value"},
      {{"--profile"}, "--profile requires an address (e.g. 127.0.0.1:6060)"},
      {{"--profile="}, "--profile requires an address"},
      {{"9000"}, "unknown flag 9000"},
  };
  for (const Case& c : cases) {
    auto o = parseServe(c.args);
    ASSERT_FALSE(o) << c.err;
    EXPECT_EQ(o.error().Message(), c.err);
    std::ostringstream err;
    EXPECT_EQ(cmdServe(err, "", c.args), 2);
    EXPECT_EQ(err.str(), "zar: " + c.err + "\n");
  }
}

TEST(ServeOptionsTest, ParseValues) {
  auto o = parseServe(std::vector<std::string>{"--host", "--port", "--port=8080", "-D", "--open-browser",
                                               "--read-only", "--allow-remote"});
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->host, "--port");  // a value word is taken whatever it is
  EXPECT_EQ(o->port, 8080);
  EXPECT_TRUE(o->detach && o->readOnly && o->allowRemote);
  EXPECT_EQ(o->openBrowser, std::optional<bool>(true));
  auto s = parseServe(std::vector<std::string>{"stop"});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->stop);
  EXPECT_FALSE(s->openBrowser.has_value());

  // --profile apart takes the next word even when it is empty (no listener then);
  // joined, an empty address is refused, also before a later conflict with -d.
  auto apart = parseServe(std::vector<std::string>{"--profile=127.0.0.1:1", "--profile", ""});
  ASSERT_TRUE(apart) << apart.error().Message();
  EXPECT_EQ(apart->profile, "");
  auto joined = parseServe(std::vector<std::string>{"--profile", "x", "--profile=127.0.0.1:6060", "--host=", "-d"});
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().Message(), "--profile cannot be used with --detach");
  auto empty_first = parseServe(std::vector<std::string>{"-d", "--profile=", "stop"});
  ASSERT_FALSE(empty_first);
  EXPECT_EQ(empty_first.error().Message(), "--profile requires an address");
}

TEST(ServeOptionsTest, HealthURLAndChildArguments) {
  EXPECT_EQ(healthzURL("", 7), "http://127.0.0.1:7/healthz");
  EXPECT_EQ(healthzURL("0.0.0.0", 7), "http://127.0.0.1:7/healthz");
  EXPECT_EQ(healthzURL("::", 7), "http://127.0.0.1:7/healthz");
  EXPECT_EQ(healthzURL("[::]", 7), "http://127.0.0.1:7/healthz");
  EXPECT_EQ(healthzURL("::1", 9000), "http://[::1]:9000/healthz");
  EXPECT_EQ(healthzURL("localhost", 80), "http://localhost:80/healthz");
  std::vector<std::string> own = {"--root", "P", "serve", "-d", "--port", "9000", "-D", "--detach"};
  EXPECT_EQ(detachedArgs(own), (std::vector<std::string>{"--root", "P", "serve", "--port", "9000"}));
}

TEST(ServeOptionsTest, ServeCommandLine) {
  EXPECT_TRUE(isServeCommandLine({"/bin/zar", "serve", "--port", "1"}));
  EXPECT_FALSE(isServeCommandLine({"/bin/zar", "serve", "stop"}));
  EXPECT_FALSE(isServeCommandLine({"/bin/zar", "scan"}));
  EXPECT_FALSE(isServeCommandLine({"/bin/zar", "--root", "serve-x"}));
  EXPECT_FALSE(isServeCommandLine({}));
}

struct Stopped {
  int code;
  std::string err;
};

class ServeStopTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::MakeProject(dir_.Path(), ""); }
  std::string pidFile() const { return dir_ / ".zevarizov/serve.pid"; }
  Stopped stop() {
    Chdir in(dir_.Path());
    std::ostringstream err;
    int code = cmdServeStop(err, "");
    return {code, err.str()};
  }
  TempDir dir_;
};

TEST_F(ServeStopTest, NoPidFile) {
  auto r = stop();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "zar: no server is running\n");
}

TEST_F(ServeStopTest, InvalidPidFileIsKept) {
  testing::WriteFile(pidFile(), "abc\n");
  auto r = stop();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "zar: invalid pid file\n");
  EXPECT_TRUE(std::filesystem::exists(pidFile()));
}

TEST_F(ServeStopTest, OtherProcessesAreLeftAlone) {
  // A live process that is no serve run of this program: a shell whose words say
  // "serve", and this test process itself.
  // In a group of its own, so that its sleep, which holds the test's output open, ends
  // with it rather than 30 s later.
  auto child =
      platform::Spawn({{"/bin/sh", "-c", "sleep 30", "serve"}, {"PATH=/usr/bin:/bin"}, "", {}, {}, {}, {}, true});
  ASSERT_TRUE(child) << child.error().Message();
  for (pid_t pid : {child->Pid(), ::getpid()}) {
    testing::WriteFile(pidFile(), std::to_string(pid) + "\n");
    auto r = stop();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "zar: no server is running\n");
    EXPECT_FALSE(std::filesystem::exists(pidFile()));  // stale, so removed
  }
  EXPECT_EQ(::kill(child->Pid(), 0), 0);  // still running
  (void)child->KillGroup(SIGKILL);
  (void)child->Wait();
  // A pid that names no process at all.
  auto gone = platform::Spawn({{"/bin/true"}, {}, "", {}, {}, {}});
  ASSERT_TRUE(gone);
  pid_t dead = gone->Pid();
  ASSERT_TRUE(gone->Wait());
  testing::WriteFile(pidFile(), std::to_string(dead) + "\n");
  auto r = stop();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "zar: no server is running\n");
}

}  // namespace
}  // namespace zar::cli
