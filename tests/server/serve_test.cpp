// The serve run with a real engine on a loopback port: start-up output and log,
// the pid file, the stop on cancellation with an open event stream, the bind rule
// with its sign-in hardening, and the pid file functions.
#include "server/serve.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/engine.h"
#include "../support/tempdir.h"
#include "app/stats/project_stats.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "../net/testclient.h"
#include "config/config.h"
#include "server/engine_adapter.h"

namespace zar::server {
namespace {

using net::testing::Client;

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    ASSERT_TRUE(base::MkdirAll(base::Join(root_, ".zevarizov")));
  }
  void TearDown() override {
    if (eng_) (void)eng_->Close();
  }
  void open(const std::string& config = "") {
    if (!config.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(base::Join(root_, ".zevarizov", "config.toml"), config));
    }
    auto e = app::Engine::Open(root_);
    ASSERT_TRUE(e) << e.error().Message();
    eng_ = *e;
  }
  ServeOptions options() {
    ServeOptions o;
    o.Engine = eng_;
    o.HandleSignals = false;
    o.Stderr = &err_;
    o.Version = "1.2.3";
    o.ListenOverride = "127.0.0.1:0";
    return o;
  }
  std::string logText() {
    auto text = base::ReadFileLimited(base::Join(root_, ".zevarizov", "log", "zar.log"), 1 << 20);
    return text.value_or("");
  }

  zar::testing::TempDir temp_{"zar-serve-"};
  std::string root_ = temp_.Path();
  std::shared_ptr<app::Engine> eng_;
  std::ostringstream err_;
};

TEST_F(ServeTest, ServesAndStopsWithAnOpenStream) {
  open();
  auto run = base::WithCancel(base::Context::Background());
  std::promise<std::string> listening;
  ServeOptions o = options();
  o.OnListening = [&listening](const std::string& url) { listening.set_value(url); };
  auto done = std::async(std::launch::async, [&] { return server::ListenAndServe(run.ctx, std::move(o)); });

  auto fut = listening.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::string url = fut.get();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  std::string addr = url.substr(7);

  auto pid = ReadPID(root_);
  ASSERT_TRUE(pid) << pid.error().Message();
  EXPECT_EQ(*pid, ::getpid());

  Client health(addr);
  health.Send(net::testing::Req("GET", "/healthz"));
  auto reply = health.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("\"ok\":true"), std::string::npos) << reply->body;
  EXPECT_EQ(reply->Header("x-content-type-options"), "nosniff");

  // A field name of 64 KiB is well inside the header limit: answered, and the
  // process (and its pid file) lives on.
  Client long_name(addr);
  long_name.Send(net::testing::Req("GET", "/healthz", std::string(65535, 'a') + ": 1\r\n"));
  reply = long_name.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  // A foreign Host is refused while bound to loopback.
  Client rebind(addr);
  rebind.Send("GET /healthz HTTP/1.1\r\nHost: attacker.example\r\n\r\n");
  reply = rebind.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 421);

  Client stream(addr);
  stream.Send(net::testing::Req("GET", "/api/v1/events"));
  std::string got;
  for (int i = 0; i < 50 && got.find(": connected") == std::string::npos; ++i) {
    got += stream.ReadSome(1, std::chrono::milliseconds(100));
  }
  ASSERT_NE(got.find(": connected"), std::string::npos) << got;

  run.cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Status st = done.get();
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(stream.WaitClosed());
  EXPECT_FALSE(base::Exists(pidPath(root_)));

  std::string out = err_.str();
  std::string banner = "Tool server\nProject: " + root_ + "\nListening: " + url + "\n";
  EXPECT_EQ(out.rfind(banner, 0), 0u) << out;
  size_t warn = out.find("Warning: HTTP authentication is off. Run zar user passwd admin to require sign-in.\n");
  EXPECT_EQ(warn, banner.size()) << out;
  EXPECT_NE(out.find("\nStopping HTTP server...\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("Done.\n")) << out;

  std::string log = logText();
  EXPECT_NE(log.find("listen"), std::string::npos) << log;
  EXPECT_NE(log.find("version=1.2.3"), std::string::npos) << log;
  EXPECT_NE(log.find("auth=false"), std::string::npos) << log;
  EXPECT_NE(log.find("enabled=false"), std::string::npos) << log;
  EXPECT_NE(log.find("reason=signal"), std::string::npos) << log;
  EXPECT_LT(log.find("auth=false"), log.find("enabled=false")) << log;
}

// SIGTERM stops the run as a cancellation does. Run in a child process of its own,
// so the signal meets only threads that block it.
TEST_F(ServeTest, TerminationSignalStopsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        auto e = app::Engine::Open(root_);
        if (!e) std::_Exit(2);
        ServeOptions o;
        o.Engine = *e;
        o.Stderr = &err_;
        o.ListenOverride = "127.0.0.1:0";
        o.OnListening = [](const std::string&) { ::kill(::getpid(), SIGTERM); };
        Status st = server::ListenAndServe(base::Context::Background(), std::move(o));
        bool stopped = st && err_.str().ends_with("Done.\n") && !base::Exists(pidPath(root_));
        (void)(*e)->Close();
        (void)base::RemoveAll(root_);  // the child leaves without running TearDown
        std::_Exit(stopped ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// A serve task that notes its start and stop (and whether the run had ended by then);
// one may hold the run on a thread of it and fail once the run ends.
class NotingTask : public app::ServeTask {
 public:
  using Note = std::function<void(std::string)>;
  NotingTask(std::string name, app::ServeStage stage, Note note) : name_(std::move(name)), stage_(stage), note_(note) {}
  app::ServeStage Stage() const override { return stage_; }
  void Start(app::ServeRun& run) override {
    run_ = &run;
    note_("start " + name_);
    if (!fails_late) return;
    run.spawn([&run, this] {
      run.ctx().WaitFor(std::chrono::seconds(30));
      run.reportError(name_, name_, Error(name_ + " failed late"));
    });
  }
  void Stop(const base::Context&) override { note_("stop " + name_ + (run_->ctx().Done() ? "" : " while serving")); }
  bool fails_late = false;

 private:
  std::string name_;
  app::ServeStage stage_;
  Note note_;
  app::ServeRun* run_ = nullptr;
};

TEST_F(ServeTest, TasksStartInTheirStageAndStopInListOrder) {
  open();
  auto run = base::WithCancel(base::Context::Background());
  std::vector<std::string> calls;
  std::mutex mu;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  };
  auto task = [&](std::string name, app::ServeStage stage) {
    return std::make_shared<NotingTask>(std::move(name), stage, note);
  };
  auto watch = task("watch", app::ServeStage::kServing);
  watch->fails_late = true;
  ServeOptions o = options();
  o.Tasks = {task("services", app::ServeStage::kServing), task("workers", app::ServeStage::kBeforeListening),
             task("web", app::ServeStage::kServing), watch, task("jobs", app::ServeStage::kServing)};
  o.OnListening = [&](const std::string&) {
    note("listening");
    run.cancel();
  };
  Status st = server::ListenAndServe(run.ctx, std::move(o));
  EXPECT_TRUE(st) << st.error().Message();
  std::vector<std::string> want = {"start workers", "listening",    "start services", "start web",  "start watch",
                                   "start jobs",    "stop services", "stop workers",  "stop web",   "stop watch",
                                   "stop jobs"};
  EXPECT_EQ(calls, want);
  EXPECT_NE(err_.str().find("watch: watch failed late\n"), std::string::npos);
  EXPECT_NE(logText().find("watch failed late"), std::string::npos);
}

// A server start asks for the statistics rebuild when the disk lacks the current result.
TEST_F(ServeTest, StartWarmsTheStatisticsCache) {
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(root_, "a.md"), "alpha\n"));
  open();
  auto run = base::WithCancel(base::Context::Background());
  ServeOptions o = options();
  o.OnListening = [&](const std::string&) { run.cancel(); };
  Status st = server::ListenAndServe(run.ctx, std::move(o));
  ASSERT_TRUE(st) << st.error().Message();
  eng_->Stats().waitStatsRebuildIdle();
  auto id = eng_->Stats().statsCacheIdentityAll({});
  ASSERT_TRUE(id) << id.error().Message();
  auto hit = app::loadCachedStats(root_, *id);
  ASSERT_TRUE(hit) << hit.error().Message();
  ASSERT_TRUE(hit->has_value());
  EXPECT_EQ((*hit)->Files, 1);
}

TEST_F(ServeTest, BindRuleRefusals) {
  struct Case {
    std::string host;
    bool allow_remote;
    std::string want;
  };
  const Case cases[] = {
      {"0.0.0.0", false, "binding to 0.0.0.0 requires --allow-remote"},
      {"0.0.0.0", true, "zar user passwd admin"},
      {"192.168.1.20", false, "binding to 192.168.1.20 requires --allow-remote"},
  };
  open();
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(root_, ".zevarizov", "config.toml"),
                                      "[server]\nhost = \"" + c.host + "\"\n"));
    (void)eng_->Close();
    eng_.reset();
    open();
    ServeOptions o = options();
    o.ListenOverride.clear();
    o.AllowRemote = c.allow_remote;
    Status st = server::ListenAndServe(base::Context::Background(), std::move(o));
    ASSERT_FALSE(st) << c.host;
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
    EXPECT_FALSE(base::Exists(pidPath(root_)));
  }
}

TEST_F(ServeTest, ListenFailureIsLoggedAndReturned) {
  open();
  ServeOptions first = options();
  auto run = base::WithCancel(base::Context::Background());
  std::promise<std::string> listening;
  first.OnListening = [&](const std::string& url) { listening.set_value(url); };
  auto done = std::async(std::launch::async, [&] { return server::ListenAndServe(run.ctx, std::move(first)); });
  auto fut = listening.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::string busy = fut.get().substr(7);

  // A second run on the same engine and address cannot listen.
  std::ostringstream err2;
  ServeOptions second = options();
  second.Stderr = &err2;
  second.ListenOverride = busy;
  Status st = server::ListenAndServe(base::Context::Background(), std::move(second));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("listen tcp"), std::string::npos) << st.error().Message();
  // The first run's pid file names this process too, so it was left alone: a
  // failed run never got as far as writing its own.
  EXPECT_TRUE(base::Exists(pidPath(root_)));

  run.cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_NE(logText().find("error listen"), std::string::npos) << logText();
}

TEST(PidFile, ReadAndRemove) {
  zar::testing::TempDir tmp("zar-pid-");
  std::string root = tmp.Path();
  ASSERT_FALSE(root.empty());
  ASSERT_TRUE(base::MkdirAll(base::Join(root, ".zevarizov")));

  auto missing = ReadPID(root);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist)) << missing.error().Message();

  struct Case {
    std::string content;
    int64_t want;  // 0: "invalid pid file"
  };
  const Case cases[] = {{"0\n", 0}, {"-3\n", 0}, {"abc", 0}, {"", 0}, {" 42 \n", 42}, {"7", 7}};
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(pidPath(root), c.content));
    auto pid = ReadPID(root);
    if (c.want == 0) {
      ASSERT_FALSE(pid) << c.content;
      EXPECT_EQ(pid.error().Message(), "invalid pid file");
    } else {
      ASSERT_TRUE(pid) << c.content;
      EXPECT_EQ(*pid, c.want);
    }
  }

  // removePID leaves another process's file; RemovePIDFile removes any.
  ASSERT_TRUE(base::WriteFileAtomic(pidPath(root), std::to_string(::getpid() + 1) + "\n"));
  removePID(root);
  EXPECT_TRUE(base::Exists(pidPath(root)));
  RemovePIDFile(root);
  EXPECT_FALSE(base::Exists(pidPath(root)));

  ASSERT_TRUE(writePID(root));
  auto text = base::ReadFileLimited(pidPath(root), 100);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::to_string(::getpid()) + "\n");
  removePID(root);
  EXPECT_FALSE(base::Exists(pidPath(root)));
}

TEST_F(ServeTest, AdapterHealthCarriesTheFlags) {
  open();
  EngineAdapter a(eng_);
  EXPECT_EQ(a.Root(), eng_->Root);
  std::string h = a.Health(true, true).Text();
  EXPECT_NE(h.find("\"auth\":true"), std::string::npos) << h;
  EXPECT_NE(h.find("\"readOnly\":true"), std::string::npos) << h;
  ASSERT_NE(a.ConfigSnapshot(), nullptr);
}

}  // namespace
}  // namespace zar::server
