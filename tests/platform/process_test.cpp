#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>

#include "base/oserror.h"
#include "base/strings.h"
#include "platform/proc.h"
#include "test_util.h"

namespace zar::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const std::string kPath = "PATH=/usr/bin:/bin";

SpawnOptions Opts(std::vector<std::string> argv, std::vector<std::string> env = {kPath}) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.std_out = Stdio::Pipe();
  return o;
}

// Runs to the end and returns stdout.
std::string Output(SpawnOptions o) {
  auto child = Spawn(std::move(o));
  EXPECT_TRUE(child) << child.error().Message();
  if (!child) return {};
  auto out = ReadAll(child->Stdout(), 1 << 20);
  EXPECT_TRUE(out);
  auto st = child->Wait();
  EXPECT_TRUE(st && st->Success()) << (st ? st->String() : st.error().Message());
  return out ? *out : "";
}

TEST(Spawn, ChildSeesExactlyTheGivenEnvironment) {
  EXPECT_EQ(Output(Opts({"env"}, {kPath, "A=1", "B=two words"})), kPath + "\nA=1\nB=two words\n");
  // A path with a slash needs no PATH at all.
  EXPECT_EQ(Output(Opts({"/usr/bin/env"}, {"ONLY=this"})), "ONLY=this\n");
  EXPECT_EQ(Output(Opts({"/usr/bin/env"}, {})), "");
}

TEST(Spawn, PipesBothWays) {
  auto o = Opts({"cat"});
  o.std_in = Stdio::Pipe();
  auto child = Spawn(std::move(o));
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE(WriteAll(child->Stdin(), "hello\nworld"));
  child->Stdin().Reset();  // end of file for cat
  EXPECT_EQ(*ReadAll(child->Stdout(), 1024), "hello\nworld");
  auto st = child->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
  EXPECT_FALSE(child->Stderr().Valid());
}

TEST(Spawn, ReportsExitCodes) {
  auto child = Spawn(Opts({"sh", "-c", "echo err >&2; exit 3"}));
  ASSERT_TRUE(child);
  auto st = child->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(st->String(), "exit status 3");
  auto again = child->Wait();  // the status is kept after the reap
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, 3);
}

TEST(Spawn, StartFailuresAreErrors) {
  TempDir tmp;
  testing::WriteFile(tmp / "not-exec", "#!/bin/sh\n", 0644);
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string dir;
    const Sentinel* is;
    std::string message;
  } cases[] = {
      {{"/nonexistent/zar-prog"}, {kPath}, "", &base::ErrNotExist,
       "fork/exec /nonexistent/zar-prog: no such file or directory"},
      {{"zar-no-such-prog"}, {kPath}, "", &ErrExecNotFound,
       "exec: \"zar-no-such-prog\": executable file not found in $PATH"},
      // The lookup uses the child's PATH, not ours.
      {{"env"}, {}, "", &ErrExecNotFound, "exec: \"env\": executable file not found in $PATH"},
      {{"env"}, {"PATH=" + tmp.Path()}, "", &ErrExecNotFound, ""},
      {{tmp / "not-exec"}, {kPath}, "", &base::ErrPermission, ""},
      {{"true"}, {kPath}, tmp / "missing", &base::ErrNotExist, "chdir " + (tmp / "missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SpawnOptions o;
    o.argv = c.argv;
    o.env = c.env;
    o.dir = c.dir;
    auto child = Spawn(std::move(o));
    ASSERT_FALSE(child) << c.argv[0];
    EXPECT_TRUE(child.error().Is(*c.is)) << child.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(child.error().Message(), c.message);
    }
  }
  EXPECT_FALSE(Spawn(SpawnOptions{}));
}

TEST(Spawn, WaitForTimesOutThenTerminate) {
  auto child = Spawn(Opts({"sleep", "30"}));
  ASSERT_TRUE(child);
  auto st = child->WaitFor(20ms);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->has_value());
  auto end = child->Terminate(10s);
  ASSERT_TRUE(end) << end.error().Message();
  EXPECT_FALSE(end->exited);
  EXPECT_EQ(end->signal, SIGTERM);
  EXPECT_EQ(end->String(), "signal: terminated");
  EXPECT_TRUE(child->Kill(SIGTERM).error().Is(ErrProcessDone));
  auto later = child->WaitFor(0ms);
  ASSERT_TRUE(later && later->has_value());
  EXPECT_EQ((*later)->signal, SIGTERM);
}

TEST(Spawn, TerminateKillsAChildIgnoringSigterm) {
  auto child = Spawn(Opts({"sh", "-c", "trap '' TERM; echo ready; exec sleep 30"}));
  ASSERT_TRUE(child);
  // Only once the trap is set does SIGTERM mean anything to the test.
  char buf[6];
  ASSERT_EQ(::read(child->Stdout().Get(), buf, sizeof buf), 6);
  auto end = child->Terminate(50ms);
  ASSERT_TRUE(end) << end.error().Message();
  EXPECT_FALSE(end->exited);
  EXPECT_EQ(end->signal, SIGKILL);
}

TEST(Spawn, ChildInheritsNoOtherDescriptors) {
  // A descriptor without O_CLOEXEC, as a careless library might leave one.
  int plain = ::open("/dev/null", O_RDONLY);
  int leaked = ::fcntl(plain, F_DUPFD, 50);
  ::close(plain);
  ASSERT_GE(leaked, 50);
  auto o = Opts({"ls", "/proc/self/fd"});
  o.std_in = Stdio::Null();
  std::string out = Output(std::move(o));
  ::close(leaked);
  std::set<std::string> fds;
  for (auto& f : base::Split(base::TrimSpace(out), "\n")) fds.insert(f);
  // 0-2 are the streams and 3 is the folder ls reads.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"})) << out;
}

TEST(Spawn, ChildGetsDefaultSignalMaskAndDispositions) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  std::string status = Output(Opts({"cat", "/proc/self/status"}));
  ::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  // glibc keeps its two internal real-time signals ignored; every standard one must be default.
  auto at = status.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(std::stoull(status.substr(at + 8, 16), nullptr, 16) & 0x7fffffffULL, 0u) << status;
}

TEST(Spawn, WorkingDirectoryAndAppendedLog) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "work");
  for (int i = 0; i < 2; ++i) {
    auto o = Opts({"pwd"});
    o.dir = tmp / "work";
    o.std_out = Stdio::File(tmp / "out.log");
    auto child = Spawn(std::move(o));
    ASSERT_TRUE(child) << child.error().Message();
    ASSERT_TRUE(child->Wait());
  }
  EXPECT_EQ(testing::ReadFile(tmp / "out.log"), tmp / "work\n" + tmp / "work\n");

  testing::WriteFile(tmp / "in.txt", "from a file");
  auto o = Opts({"cat"});
  o.std_in = Stdio::File(tmp / "in.txt");
  EXPECT_EQ(Output(std::move(o)), "from a file");

  auto bad = Opts({"cat"});
  bad.std_in = Stdio::File(tmp / "missing.txt");
  auto child = Spawn(std::move(bad));
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error().Is(base::ErrNotExist));
}

TEST(Spawn, DroppingAChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto child = Spawn(Opts({"sleep", "30"}));
    ASSERT_TRUE(child);
    pid = child->Pid();
    EXPECT_TRUE(IsAlive(pid));
    Child moved = std::move(*child);  // ownership moves with the object
    EXPECT_EQ(moved.Pid(), pid);
  }
  EXPECT_FALSE(IsAlive(pid));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace zar::platform

namespace zar::platform {
namespace {

SpawnOptions Limited(std::vector<std::string> argv) {
  SpawnOptions o = Opts(std::move(argv));
  o.limits.AddressSpace = uint64_t(1) << 32;
  o.limits.CPUSeconds = 100;
  o.limits.ParentDeathSignal = SIGKILL;
  return o;
}

TEST(SpawnLimited, ChildRunsUnderItsLimitsAndAsAnyOtherChild) {
  std::string limits = Output(Limited({"cat", "/proc/self/limits"}));
  EXPECT_NE(limits.find("Max cpu time              100                  105"), std::string::npos) << limits;
  EXPECT_NE(limits.find("Max address space         4294967296           4294967296"), std::string::npos) << limits;

  // The same streams, descriptors and signal state as without limits.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::string status = Output(Limited({"cat", "/proc/self/status"}));
  std::string fds = Output(Limited({"ls", "/proc/self/fd"}));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_EQ(base::TrimSpace(fds), "0\n1\n2\n3");

  TempDir tmp;
  auto missing = Spawn(Limited({"/nonexistent/zar-prog"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "fork/exec /nonexistent/zar-prog: no such file or directory");
  auto in_missing_dir = Limited({"true"});
  in_missing_dir.dir = tmp / "missing";
  auto no_dir = Spawn(std::move(in_missing_dir));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().Message(), "chdir " + (tmp / "missing") + ": no such file or directory");
}

TEST(SpawnLimited, ChildDiesWithTheThreadThatSpawnedIt) {
  std::optional<Child> child;
  std::thread([&] {
    auto c = Spawn(Limited({"sleep", "30"}));
    ASSERT_TRUE(c) << c.error().Message();
    child = std::move(*c);
  }).join();
  ASSERT_TRUE(child);
  auto st = child->WaitFor(10s);
  ASSERT_TRUE(st && st->has_value());
  EXPECT_FALSE((*st)->exited);
  EXPECT_EQ((*st)->signal, SIGKILL);
}

}  // namespace
}  // namespace zar::platform
