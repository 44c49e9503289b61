#include "jobs/pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/tempdir.h"
#include "base/strings.h"
#include "fake_clock.h"
#include "media/codecs.h"

namespace zar::jobs {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Stands in for the in-process runner, so a test sees what ran here.
class RecordingLocal final : public Runner {
 public:
  zar::Result<Result> Run(const base::Context& ctx, Request req) override {
    ZAR_CHECK(ctx.Err());
    std::lock_guard lk(mu);
    kinds.push_back(req.Kind);
    return Result{"here", "local"};
  }
  size_t count() {
    std::lock_guard lk(mu);
    return kinds.size();
  }
  std::mutex mu;
  std::vector<std::string> kinds;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// A w x h opaque PNG.
std::string testPNG(int64_t w, int64_t h) {
  media::Image img;
  img.Width = w;
  img.Height = h;
  img.Stride = 4 * w;
  img.Pix.assign(size_t(4 * w * h), 0xff);
  auto png = media::EncodePNG(img);
  EXPECT_TRUE(png.has_value());
  return png ? *png : std::string();
}

Request poolJob(std::string kind, std::string path = "") {
  Request r;
  r.Kind = std::move(kind);
  r.Root = "/";
  r.Path = std::move(path);
  return r;
}

class PoolTest : public ::testing::Test {
 protected:
  // A pool of fake children that log to the test's folder.
  std::shared_ptr<Pool> make(int n, std::vector<std::string> flags = {}, bool skipWarm = true) {
    std::vector<std::string> cmd{ZAR_FAKE_WORKER, "--log", log()};
    cmd.insert(cmd.end(), flags.begin(), flags.end());
    return makeWith(n, cmd, skipWarm);
  }
  std::shared_ptr<Pool> makeWith(int n, std::vector<std::string> cmd, bool skipWarm = true) {
    PoolOptions o;
    o.clock = clock;
    o.local = local;
    auto p = Pool::New(
        "/", n, std::move(cmd), skipWarm,
        [this](const Error& e) {
          std::lock_guard lk(mu);
          warnings.push_back(e.Message());
        },
        o);
    EXPECT_TRUE(p.has_value());
    return *p;
  }
  std::string log() const { return dir / "log"; }
  // The log lines that end with what (after the pid).
  std::vector<std::string> lines(std::string_view what) const {
    std::vector<std::string> out;
    for (const std::string& l : base::Split(zar::testing::ReadFile(log()), "\n")) {
      auto sp = l.find(' ');
      if (sp != std::string::npos && l.substr(sp + 1) == what) out.push_back(l.substr(0, sp));
    }
    return out;
  }
  std::vector<std::string> warned() {
    std::lock_guard lk(mu);
    return warnings;
  }
  // A job a child has taken cancels its hand-off and growth timers only when its own
  // thread next runs, which on a loaded machine may be after the child logged the call.
  // A test that then waits for a later job's timers must not take those for the later ones.
  bool takenJobsTimersGone() {
    return eventually([&] { return clock->Armed(250ms) == 0 && clock->Armed(60s) == 0; });
  }

  zar::testing::TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<RecordingLocal> local = std::make_shared<RecordingLocal>();
  std::mutex mu;
  std::vector<std::string> warnings;
};

TEST(PoolCount, AutomaticIsHalfTheProcessorsFromOneToFour) {
  for (auto [cpus, want] : std::vector<std::pair<unsigned, int>>{{0, 1}, {1, 1}, {2, 1}, {5, 2}, {8, 4}, {64, 4}})
    EXPECT_EQ(defaultWorkersFor(cpus), want) << cpus;
}

TEST(PoolBackground, MarkIsAContextValue) {
  base::Context plain = base::Context::Background();
  EXPECT_FALSE(IsBackground(plain));
  EXPECT_TRUE(IsBackground(Background(plain)));
  auto child = base::WithCancel(Background(plain));
  EXPECT_TRUE(IsBackground(child.ctx));
}

TEST_F(PoolTest, FirstChildStartsAtOnceAndAnswersJobs) {
  auto pool = make(2, {}, /*skipWarm=*/false);
  ASSERT_TRUE(eventually([&] { return pool->Live() == 1; }));
  // The warm-up is the first call of a child, before any job.
  EXPECT_EQ(lines("call 1 warm").size(), 1u);
  auto res = pool->Run(base::Context::Background(), poolJob("echo", "/a/b"));
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->Data, "/a/b");
  EXPECT_EQ(res->Type, "text/plain");
  // A job's own error is passed on as its text, and the child keeps serving.
  auto failed = pool->Run(base::Context::Background(), poolJob("fail"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "boom");
  EXPECT_FALSE(failed.error().Is(ErrWorkerLost));
  EXPECT_EQ(lines("start").size(), 1u);
  EXPECT_EQ(pool->Live(), 1);
  EXPECT_EQ(local->count(), 0u);
  ASSERT_TRUE(pool->Close().has_value());
  EXPECT_EQ(lines("eof").size(), 1u);  // stopped by closing its input
  EXPECT_EQ(pool->Live(), 0);
}

TEST_F(PoolTest, RejectedChildrenAreReportedOnceAndJobsRunHere) {
  struct Case {
    std::vector<std::string> flags;
    bool skipWarm;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{"--proto", "2"}, true, "jobs: worker speaks protocol 2, not 1"},
           {{"--kinds", "draw.video,draw.still,draw.raster,convert"},
            true,
            "jobs: worker cannot serve \"draw.executable-poster\""},
           {{"--warm-fails"}, false, "warm failed"},
       }) {
    SCOPED_TRACE(c.want);
    warnings.clear();
    local->kinds.clear();
    clock = std::make_shared<FakeClock>();
    (void)base::RemoveAll(log());
    auto pool = make(1, c.flags, c.skipWarm);
    ASSERT_TRUE(eventually([&] { return !warned().empty(); }));
    EXPECT_EQ(warned(), std::vector<std::string>{c.want});
    ASSERT_TRUE(clock->WaitArmed(2s)) << "no retry after the first failure";
    // Broken with no live child: the job runs here without waiting.
    auto res = pool->Run(base::Context::Background(), poolJob("echo"));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->Type, "local");
    // The start is tried again every 2 s, the failure reported only the first time.
    clock->Advance(1999ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(lines("start").size(), 1u);
    clock->Advance(1ms);
    ASSERT_TRUE(eventually([&] { return lines("start").size() == 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(warned().size(), 1u);
    ASSERT_TRUE(pool->Close().has_value());
  }
}

TEST_F(PoolTest, CommandThatCannotRunIsReportedOnceAndRetried) {
  auto pool = makeWith(1, {dir / "missing-program", "worker"});
  ASSERT_TRUE(clock->WaitArmed(2s));
  ASSERT_EQ(warned().size(), 1u);
  EXPECT_NE(warned()[0].find("missing-program"), std::string::npos) << warned()[0];
  auto res = pool->Run(base::Context::Background(), poolJob("echo"));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Type, "local");
  for (int i = 0; i < 3; ++i) {
    clock->Advance(2s);
    ASSERT_TRUE(clock->WaitArmed(2s));
  }
  EXPECT_EQ(warned().size(), 1u);
  ASSERT_TRUE(pool->Close().has_value());
}

TEST_F(PoolTest, JobThatKillsTwoChildrenIsLost) {
  auto pool = make(1);
  auto res = pool->Run(base::Context::Background(), poolJob("die"));
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(ErrWorkerLost));
  EXPECT_TRUE(res.error().Message().starts_with("jobs: lost the worker: ")) << res.error().Message();
  auto died = lines("call 1 die");
  ASSERT_EQ(died.size(), 2u);
  EXPECT_NE(died[0], died[1]);
  EXPECT_EQ(local->count(), 0u);
  // The replacement of the replacement serves the next job.
  auto next = pool->Run(base::Context::Background(), poolJob("echo", "x"));
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_EQ(lines("start").size(), 3u);
}

TEST_F(PoolTest, WrongReplyIdRetiresTheChildAndRetriesTheJob) {
  // Call 1 is the warm-up, 2 the first job, 3 the second: answered with id 2.
  auto pool = make(1, {"--wrong-id-at", "3"}, /*skipWarm=*/false);
  ASSERT_TRUE(pool->Run(base::Context::Background(), poolJob("echo", "one")).has_value());
  auto res = pool->Run(base::Context::Background(), poolJob("pid"));
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  auto starts = lines("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(res->Data, starts[1]);  // answered by the replacement
}

TEST_F(PoolTest, InteractiveWorkGoesFirstAndBackgroundWorkNeverFallsBack) {
  auto pool = make(1);
  ASSERT_TRUE(eventually([&] { return pool->Live() == 1; }));
  const std::string gate = dir / "gate";
  auto busy =
      std::async(std::launch::async, [&] { return pool->Run(base::Context::Background(), poolJob("block", gate)); });
  ASSERT_TRUE(eventually([&] { return lines("call 1 block").size() == 1; }));
  ASSERT_TRUE(takenJobsTimersGone());
  auto cold = std::async(std::launch::async,
                         [&] { return pool->Run(Background(base::Context::Background()), poolJob("echo", "cold")); });
  ASSERT_TRUE(eventually([&] { return pool->waiting().second == 1; }));
  auto hot = std::async(std::launch::async, [&] { return pool->Run(base::Context::Background(), poolJob("pid")); });
  ASSERT_TRUE(eventually([&] { return pool->waiting().first == 1; }));
  // Past the interactive hand-off only the interactive job runs here.
  ASSERT_TRUE(clock->WaitArmed(60s));
  clock->Advance(59s);
  EXPECT_EQ(local->count(), 0u);
  clock->Advance(1s);
  auto h = hot.get();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Type, "local");
  clock->Advance(300s - 60s - 1ms);  // just short of the running job's limit
  EXPECT_EQ(pool->waiting(), (std::pair<size_t, size_t>{0, 1}));
  // Another interactive job waiting beside the background one is taken first.
  auto hot2 =
      std::async(std::launch::async, [&] { return pool->Run(base::Context::Background(), poolJob("echo", "hot")); });
  ASSERT_TRUE(eventually([&] { return pool->waiting().first == 1; }));
  zar::testing::WriteFile(gate, "");
  ASSERT_TRUE(busy.get().has_value());
  auto h2 = hot2.get();
  auto c = cold.get();
  ASSERT_TRUE(h2.has_value() && c.has_value());
  EXPECT_EQ(h2->Data, "hot");
  EXPECT_EQ(c->Data, "cold");
  EXPECT_EQ(lines("call 3 echo").size(), 1u);
  std::string order = zar::testing::ReadFile(log());
  EXPECT_LT(order.find("call 2 echo"), order.find("call 3 echo"));
  EXPECT_EQ(local->count(), 1u);
}

TEST_F(PoolTest, SecondChildStartsAfterAJobWaited250ms) {
  auto pool = make(2);
  ASSERT_TRUE(eventually([&] { return pool->Live() == 1; }));
  const std::string gate = dir / "gate";
  auto busy =
      std::async(std::launch::async, [&] { return pool->Run(base::Context::Background(), poolJob("block", gate)); });
  // An assertion that leaves early still lets both jobs end, or the futures' destructors
  // would wait for them for ever and the failure would show only as the suite's timeout.
  struct Release {
    std::function<void()> run;
    ~Release() { run(); }
  } release{[&] {
    zar::testing::WriteFile(gate, "");
    clock->Advance(1s);
  }};
  ASSERT_TRUE(eventually([&] { return lines("call 1 block").size() == 1; }));
  ASSERT_TRUE(takenJobsTimersGone());
  auto waiting = std::async(std::launch::async, [&] { return pool->Run(base::Context::Background(), poolJob("pid")); });
  Release release_waiting{[&] { clock->Advance(1s); }};
  ASSERT_TRUE(clock->WaitArmed(250ms));
  clock->Advance(249ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lines("start").size(), 1u);
  clock->Advance(1ms);
  // Bounded, so a pool that never grows fails here; the releases then let it end.
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  auto res = waiting.get();
  ASSERT_TRUE(res.has_value());
  auto starts = lines("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(res->Data, starts[1]);
  EXPECT_EQ(pool->Live(), 2);
  zar::testing::WriteFile(gate, "");
  ASSERT_TRUE(busy.get().has_value());
}

TEST_F(PoolTest, SilentChildIsKilledAfter30s) {
  auto pool = make(1, {"--no-hello"});
  ASSERT_TRUE(clock->WaitArmed(30s));
  clock->Advance(29s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(warned().empty());
  clock->Advance(1s);
  ASSERT_TRUE(eventually([&] { return warned().size() == 1; }));
  EXPECT_EQ(warned()[0], "EOF");
  ASSERT_TRUE(eventually([&] { return pool->pids().empty(); }));
}

TEST_F(PoolTest, StalledJobIsKilledAfter300sOnEachChild) {
  auto pool = make(1);
  auto res = std::async(std::launch::async, [&] { return pool->Run(base::Context::Background(), poolJob("hang")); });
  for (int child = 1; child <= 2; ++child) {
    ASSERT_TRUE(eventually([&] { return lines("call 1 hang").size() == size_t(child); }));
    ASSERT_TRUE(clock->WaitArmed(300s));
    clock->Advance(299s);
    EXPECT_EQ(res.wait_for(20ms), std::future_status::timeout);
    clock->Advance(1s);
  }
  auto r = res.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrWorkerLost));
}

TEST_F(PoolTest, CloseWaits2sForABusyChildThenRunsItsJobHere) {
  auto pool = make(1);
  const std::string gate = dir / "gate";
  auto res = std::async(std::launch::async, [&] { return pool->Run(base::Context::Background(), poolJob("block", gate)); });
  ASSERT_TRUE(eventually([&] { return lines("call 1 block").size() == 1; }));
  auto closed = std::async(std::launch::async, [&] { return pool->Close(); });
  ASSERT_TRUE(clock->WaitArmed(2s));
  clock->Advance(1999ms);
  EXPECT_EQ(closed.wait_for(20ms), std::future_status::timeout);
  clock->Advance(1ms);
  ASSERT_TRUE(closed.get().has_value());
  auto r = res.get();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Type, "local");  // handed out again, and the pool being closed, run here
  // Closed: a second Close returns at once and Run still answers.
  ASSERT_TRUE(pool->Close().has_value());
  auto after = pool->Run(base::Context::Background(), poolJob("echo"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Type, "local");
}

TEST_F(PoolTest, CloseDeliversTheAnswerOfAChildThatFinishesInTime) {
  auto pool = make(1);
  const std::string gate = dir / "gate";
  auto res = std::async(std::launch::async, [&] { return pool->Run(base::Context::Background(), poolJob("block", gate)); });
  ASSERT_TRUE(eventually([&] { return lines("call 1 block").size() == 1; }));
  auto closed = std::async(std::launch::async, [&] { return pool->Close(); });
  ASSERT_TRUE(clock->WaitArmed(2s));
  zar::testing::WriteFile(gate, "");
  auto r = res.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Data, "unblocked");
  ASSERT_TRUE(closed.get().has_value());
  EXPECT_EQ(lines("start").size(), 1u);
}

TEST_F(PoolTest, CallerThatGivesUpGetsItsContextError) {
  auto pool = make(1);
  const std::string gate = dir / "gate";
  auto ctx = base::WithCancel(base::Context::Background());
  auto res = std::async(std::launch::async, [&] { return pool->Run(ctx.ctx, poolJob("block", gate)); });
  ASSERT_TRUE(eventually([&] { return lines("call 1 block").size() == 1; }));
  ctx.cancel();
  auto r = res.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  // The child finishes the job; its answer is dropped and it serves the next one.
  zar::testing::WriteFile(gate, "");
  auto next = pool->Run(base::Context::Background(), poolJob("echo", "next"));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Data, "next");
  EXPECT_EQ(lines("start").size(), 1u);
}

TEST_F(PoolTest, ChildrenRunUnderTheirLimits) {
  auto pool = make(1);
  ASSERT_TRUE(eventually([&] { return pool->Live() == 1; }));
  auto pids = pool->pids();
  ASSERT_EQ(pids.size(), 1u);
  std::string limits = zar::testing::ReadFile("/proc/" + std::to_string(pids[0]) + "/limits");
  EXPECT_NE(limits.find("Max cpu time              3600                 3605"), std::string::npos) << limits;
  EXPECT_NE(limits.find("Max address space         8589934592           8589934592"), std::string::npos) << limits;
  ASSERT_TRUE(pool->Close().has_value());
}

TEST_F(PoolTest, RealWorkerDrawsARaster) {
  // A small PNG, drawn by the child with the in-process runner.
  const std::string png = dir / "p.png";
  zar::testing::WriteFile(png, testPNG(40, 20));
  auto pool = makeWith(1, {ZAR_FAKE_WORKER, "--real"});
  Request r = poolJob("draw.raster", png);
  r.MaxEdge = 256;
  auto res = pool->Run(base::Context::Background(), r);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_FALSE(res->Data.empty());
  EXPECT_EQ(local->count(), 0u);
  auto unknown = pool->Run(base::Context::Background(), poolJob("Convert"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "jobs: unknown kind \"Convert\"");
}

}  // namespace
}  // namespace zar::jobs
