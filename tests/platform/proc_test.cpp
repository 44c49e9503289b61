#include "platform/proc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/oserror.h"
#include "base/strings.h"
#include "platform/detach.h"
#include "platform/process.h"
#include "test_util.h"

namespace zar::platform {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::TempDir;

const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

// A pid that belonged to a process that has ended and been reaped.
pid_t DeadPid() {
  SpawnOptions o;
  o.argv = {"true"};
  o.env = kEnv;
  auto child = Spawn(std::move(o));
  EXPECT_TRUE(child);
  EXPECT_TRUE(child->Wait());
  return child->Pid();
}

TEST(Proc, SelfAndDeadPids) {
  EXPECT_TRUE(IsAlive(::getpid()));
  EXPECT_TRUE(IsAlive(1));  // not ours to signal maybe (EPERM), still alive
  for (pid_t p : {0, -1}) EXPECT_FALSE(IsAlive(p));

  auto args = CommandLine(::getpid());
  ASSERT_TRUE(args) << args.error().Message();
  ASSERT_FALSE(args->empty());
  EXPECT_TRUE(base::HasSuffix((*args)[0], "zar_platform_tests")) << (*args)[0];

  auto self = SelfExecutable();
  ASSERT_TRUE(self);
  EXPECT_TRUE(base::HasSuffix(*self, "/zar_platform_tests")) << *self;
  auto exe = ExecutablePath(::getpid());
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, *self);

  pid_t dead = DeadPid();
  EXPECT_FALSE(IsAlive(dead));
  auto gone = CommandLine(dead);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(base::ErrNotExist)) << gone.error().Message();
  EXPECT_FALSE(ExecutablePath(dead));
  EXPECT_TRUE(TerminatePid(dead, 10ms));
  EXPECT_FALSE(TerminatePid(0, 10ms));  // would signal our whole process group
}

TEST(Proc, ZombieIsNotAlive) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  // Not reaped yet: the pid still exists for kill(2), but the process is over.
  EXPECT_TRUE(Eventually([&] { return !IsAlive(pid); }));
  EXPECT_EQ(::kill(pid, 0), 0);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
}

TEST(Proc, CommandLineKeepsEveryArgument) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "read x", "name", "a b", ""};
  o.env = kEnv;
  o.std_in = Stdio::Pipe();
  auto child = Spawn(std::move(o));
  ASSERT_TRUE(child);
  // Spawn returns as the new program replaces the old one; its arguments land a moment later.
  const std::vector<std::string> want = {"sh", "-c", "read x", "name", "a b", ""};
  Result<std::vector<std::string>> args;
  EXPECT_TRUE(Eventually([&] {
    args = CommandLine(child->Pid());
    return args && *args == want;
  })) << (args ? base::JoinStrings(*args, "|") : args.error().Message());
  EXPECT_EQ(*ExecutablePath(child->Pid()), std::filesystem::canonical("/usr/bin/sh").string());
}

TEST(Proc, ListeningPortsInDescriptorOrder) {
  auto listen_on = [](int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
  };
  int first = 0, second = 0;
  int a = listen_on(first);
  int b = listen_on(second);
  // A connected socket and a plain file are no listeners.
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto ports = ListeningPorts(::getpid());
  ASSERT_TRUE(ports) << ports.error().Message();
  EXPECT_EQ(*ports, (std::vector<int>{first, second}));
  for (int fd : {a, b, c}) ::close(fd);
  EXPECT_TRUE(ListeningPorts(::getpid()).value().empty());
  EXPECT_FALSE(ListeningPorts(DeadPid()));
}

TEST(Detach, OutlivesUsInItsOwnSession) {
  TempDir tmp;
  auto pid = StartDetached({"sh", "-c", "echo out; echo err >&2; pwd; exec sleep 30"}, kEnv, tmp.Path(),
                           tmp / "log");
  ASSERT_TRUE(pid) << pid.error().Message();
  EXPECT_TRUE(IsAlive(*pid));
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);  // not our child
  EXPECT_EQ(errno, ECHILD);
  pid_t sid = ::getsid(*pid);
  EXPECT_NE(sid, ::getsid(0));
  EXPECT_NE(sid, *pid);  // not a session leader, so it can never get a controlling terminal
  std::string want = "out\nerr\n" + tmp.Path() + "\n";
  EXPECT_TRUE(Eventually([&] { return testing::ReadFile(tmp / "log") == want; })) << testing::ReadFile(tmp / "log");
  EXPECT_TRUE(Eventually([&] {
    auto args = CommandLine(*pid);
    return args && *args == std::vector<std::string>{"sleep", "30"};
  }));
  ASSERT_TRUE(TerminatePid(*pid, 10s));
  EXPECT_FALSE(IsAlive(*pid));
}

// An adopting starter learns how its detached process ended. In a child of its own,
// since adoption lasts as long as the process that asked for it.
TEST(Detach, AdoptedProcessCanBeReaped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!AdoptOrphans()) std::_Exit(2);
        auto pid = StartDetached({"sh", "-c", "sleep 0.2; exit 3"}, kEnv, "", "");
        if (!pid) std::_Exit(3);
        auto running = TryReap(*pid);
        if (!running || running->has_value()) std::_Exit(4);
        std::optional<ExitStatus> ended;
        for (int i = 0; i < 500 && !ended; ++i) {
          auto st = TryReap(*pid);
          if (!st) std::_Exit(5);
          ended = *st;
          if (!ended) std::this_thread::sleep_for(10ms);
        }
        std::_Exit(ended && ended->String() == "exit status 3" && !TryReap(*pid) ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Detach, StartFailuresAreErrors) {
  TempDir tmp;
  auto missing = StartDetached({"/nonexistent/zar-prog"}, kEnv, "", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "fork/exec /nonexistent/zar-prog: no such file or directory");
  auto no_dir = StartDetached({"true"}, kEnv, tmp / "missing", "");
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().Is(base::ErrNotExist));
  EXPECT_TRUE(base::HasPrefix(no_dir.error().Message(), "chdir ")) << no_dir.error().Message();
  auto not_found = StartDetached({"zar-no-such-prog"}, kEnv, "", "");
  ASSERT_FALSE(not_found);
  EXPECT_TRUE(not_found.error().Is(ErrExecNotFound));
  auto bad_log = StartDetached({"true"}, kEnv, "", tmp / "no/such/log");
  ASSERT_FALSE(bad_log);
  EXPECT_TRUE(bad_log.error().Is(base::ErrNotExist));
}

TEST(Proc, TerminatePidEscalatesToSigkill) {
  TempDir tmp;
  auto pid = StartDetached({"sh", "-c", "trap '' TERM; echo ready; exec sleep 30"}, kEnv, "", tmp / "log");
  ASSERT_TRUE(pid) << pid.error().Message();
  ASSERT_TRUE(Eventually([&] { return testing::ReadFile(tmp / "log") == "ready\n"; }));
  ASSERT_TRUE(TerminatePid(*pid, 50ms));
  EXPECT_FALSE(IsAlive(*pid));
}

}  // namespace
}  // namespace zar::platform
