// Commands run beside a real `zar serve`: their changes reach the event stream the
// browser reads, and a second server of the same project is refused while the first
// one runs (its pid file is kept), while a stale pid file does not block.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "served.h"

namespace zar::e2e {
namespace {

using namespace std::chrono_literals;

// The server's event stream, read as the browser reads it.
class EventStream {
 public:
  explicit EventStream(int port) : fd_(Connect(port)) {
    if (fd_ >= 0) SendAll(fd_, RequestText(port, "GET", "/api/v1/events", {{"Accept", "text/event-stream"}}, ""));
  }
  ~EventStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Reads until an index event naming path arrives after the last one found, or the
  // time is up; true when it came.
  bool WaitForIndexEvent(const std::string& path, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto ev = findFrom(path)) {
        last_ = *ev;
        mark_ = text_.find("\n\n", *ev);
        if (mark_ == std::string::npos) mark_ = text_.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      text_.append(buf, static_cast<size_t>(n));
    }
  }
  // The whole event last found.
  std::string Last() const {
    size_t end = text_.find("\n\n", last_);
    return text_.substr(last_, end == std::string::npos ? std::string::npos : end - last_);
  }
  const std::string& Text() const { return text_; }

 private:
  // The start of the first complete index event after mark_ whose data names path.
  std::optional<size_t> findFrom(const std::string& path) const {
    size_t at = mark_;
    for (;;) {
      size_t ev = text_.find("event: index\n", at);
      if (ev == std::string::npos) return std::nullopt;
      size_t end = text_.find("\n\n", ev);
      if (end == std::string::npos) return std::nullopt;
      if (text_.substr(ev, end - ev).find("\"" + path + "\"") != std::string::npos) return ev;
      at = end;
    }
  }

  int fd_;
  std::string text_;
  size_t mark_ = 0;
  size_t last_ = 0;
};

class ServeBeside : public ServedProject {
 protected:
  // RunIn with only this run's messages (RunIn's file gathers them all).
  Ran Run(std::vector<std::string> args) {
    std::filesystem::remove(dir_ / "err.txt");
    return RunIn(dir_, std::move(args));
  }
  // Waits until the server's watcher reports changes: files written straight to disk
  // until one of them is announced.
  void WaitForWatcher(EventStream& events) {
    for (int i = 0; i < 40; ++i) {
      testing::WriteFile(dir_ / "warm.txt", std::string(static_cast<size_t>(i + 1), 'w'));
      if (events.WaitForIndexEvent("@home/warm.txt", 500ms)) return;
    }
    FAIL() << "the watcher never reported a change\n" << events.Text();
  }
};

TEST_F(ServeBeside, CommandsBesideTheServerReachTheEventStream) {
  testing::WriteFile(dir_ / "docs/a.txt", "a");
  testing::WriteFile(dir_ / "docs/b.txt", "b");
  Serve();
  EventStream events(port_);
  WaitForWatcher(events);

  struct Step {
    std::vector<std::string> args;
    std::string path;  // announced by the server's watcher
  } steps[] = {
      {{"create", "docs/new.txt"}, "@home/docs/new.txt"},
      {{"cp", "docs/a.txt", "docs/copy.txt"}, "@home/docs/copy.txt"},
      {{"mv", "docs/b.txt", "docs/moved.txt"}, "@home/docs/moved.txt"},
      {{"rm", "docs/new.txt"}, "@home/docs/new.txt"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args[0]);
    Ran r = RunIn(dir_, s.args);
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(events.WaitForIndexEvent(s.path, 10s)) << events.Text();
    EXPECT_NE(events.Last().find("\"reason\":\"watch\""), std::string::npos) << events.Last();
  }
  // The move's source went too.
  EXPECT_NE(events.Text().find("\"@home/docs/b.txt\""), std::string::npos) << events.Text();

  // The server's own write is announced by its writer, once.
  Reply made = Post("/api/v1/fs/create", R"({"dir":"docs","name":"own.txt"})");
  ASSERT_EQ(made.status, 200) << made.body;
  ASSERT_TRUE(events.WaitForIndexEvent("@home/docs/own.txt", 10s)) << events.Text();
  EXPECT_NE(events.Last().find("\"reason\":\"create\""), std::string::npos) << events.Last();
  // Well past the watcher's batch delay, a later change on disk comes through, and the
  // creation was not announced a second time.
  std::this_thread::sleep_for(3s);
  testing::WriteFile(dir_ / "warm.txt", "after");
  ASSERT_TRUE(events.WaitForIndexEvent("@home/warm.txt", 10s)) << events.Text();
  size_t first = events.Text().find("\"@home/docs/own.txt\"");
  EXPECT_EQ(events.Text().find("\"@home/docs/own.txt\"", first + 1), std::string::npos) << events.Text();
}

TEST_F(ServeBeside, SecondServerOfTheProjectIsRefused) {
  Serve();
  const std::string pid_file = testing::ReadFile(dir_ / ".zevarizov/serve.pid");
  const std::string pid = pid_file.substr(0, pid_file.find('\n'));
  const std::string expect = "zar: a server is already running for this project (pid " + pid + ", port " +
                             std::to_string(port_) + "); stop it with zar serve stop\n";

  int other = FreePort();
  Ran detached = Run({"serve", "-d", "--port", std::to_string(other)});
  EXPECT_EQ(detached.code, 1);
  EXPECT_EQ(detached.err, expect);

  // The foreground refuses before anything listens.
  platform::SpawnOptions opts{{kServedZar, "serve", "--port", std::to_string(other)},
                              {"PATH=/usr/bin:/bin"},
                              dir_.Path(),
                              platform::Stdio::Null(),
                              platform::Stdio::Null(),
                              platform::Stdio::File(dir_ / "fg.err")};
  auto child = platform::Spawn(std::move(opts));
  ASSERT_TRUE(child) << child.error().Message();
  auto st = child->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 1);
  EXPECT_EQ(testing::ReadFile(dir_ / "fg.err"), expect);
  EXPECT_EQ(Http(other, "GET", "/healthz").status, 0);

  // The first server is still the one the pid file names, and stop still finds it.
  EXPECT_EQ(testing::ReadFile(dir_ / ".zevarizov/serve.pid"), pid_file);
  const int first = port_;
  EXPECT_EQ(Http(first, "GET", "/healthz").status, 200);
  Ran stop = RunIn(dir_, {"serve", "stop"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  port_ = 0;
  EXPECT_EQ(Http(first, "GET", "/healthz").status, 0);
}

TEST_F(ServeBeside, StalePidFileDoesNotBlock) {
  // The server of another project, as a copied project folder would name it.
  zar::testing::TempDir elsewhere{"zar-served-other-"};
  ASSERT_EQ(RunIn(elsewhere, {"init"}).code, 0);
  const int other_port = FreePort();
  ASSERT_EQ(RunIn(elsewhere, {"serve", "-d", "--port", std::to_string(other_port)}).code, 0);
  struct StopOther {
    const zar::testing::TempDir& dir;
    ~StopOther() { RunIn(dir, {"serve", "stop"}); }
  } stop_other{elsewhere};
  std::string other_pid = testing::ReadFile(elsewhere / ".zevarizov/serve.pid");
  other_pid = other_pid.substr(0, other_pid.find('\n'));

  // A pid that is gone, one that is alive but serves nothing, and a server elsewhere.
  for (const std::string& stale : {std::string("999999"), std::to_string(::getpid()), other_pid}) {
    SCOPED_TRACE(stale);
    testing::WriteFile(dir_ / ".zevarizov/serve.pid", stale + "\n");
    Serve();
    EXPECT_NE(testing::ReadFile(dir_ / ".zevarizov/serve.pid"), stale + "\n");
    ASSERT_EQ(RunIn(dir_, {"serve", "stop"}).code, 0);
    port_ = 0;
  }
  // That other server was left alone.
  EXPECT_EQ(Http(other_port, "GET", "/healthz").status, 200);
}

}  // namespace
}  // namespace zar::e2e
