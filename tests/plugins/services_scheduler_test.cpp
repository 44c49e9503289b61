// The service scheduler on a clock that moves only when the test says: when start-up,
// tick, health and shutdown calls come, the rate window and the ticks it owes, and
// what starting, stopping, enabling and disabling do. The services are the service
// guest in real `zar plugin-worker` children; only the clock is a stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "plugins/host/host.h"
#include "plugins/lifecycle/enable.h"
#include "plugins/runtime/supervisor.h"
#include "plugins/runtime/worker.h"
#include "plugins/services/scheduler.h"
#include "services_fixture.h"
#include "../support/context.h"

namespace zar::plugins {
namespace scheduler_test {
namespace {

using namespace services;
using servicetest::AddServicePlugin;
using runtimetest::Release;
using runtimetest::RuntimeProject;
using servicetest::FakeServiceClock;
using servicetest::KeptCall;
using servicetest::keptPhase;
using servicetest::Svc;
using servicetest::waitPhase;
using zar::testing::Bg;

constexpr auto kSecond = std::chrono::seconds(1);

// A loaded host whose scheduler runs on clock, behind the host's lifecycle seams.
struct Scheduled {
  servicetest::WorkerExe exe;
  RuntimeProject p;
  std::shared_ptr<FakeServiceClock> clock = std::make_shared<FakeServiceClock>();
  std::shared_ptr<Host> host;
  std::shared_ptr<serviceScheduler> sched;

  void Load() {
    auto loaded = Host::Load(p.dir.Path());
    ASSERT_TRUE(loaded) << loaded.error().Message();
    host = *loaded;
    InstallServiceScheduler(host, clock);
    sched = ensureServiceScheduler(*host);
  }
  std::string At(int64_t s) const { return base::FormatRfc3339(clock->At(s)); }
  std::vector<base::Time> Due(std::initializer_list<int64_t> seconds) const {
    std::vector<base::Time> out;
    for (int64_t s : seconds) out.push_back(clock->At(s));
    return out;
  }
  void Stop() {
    auto deadline = base::WithTimeout(Bg(), std::chrono::seconds(3));
    StopServiceScheduler(host.get(), deadline.ctx);
  }
};

TEST(ServiceScheduler, RateWindowHoldsOneHundredTwentyCallsPerPluginAndMinute) {
  Scheduled s;
  s.Load();
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(s.sched->reserveInvoke("acme.a")) << i;
  EXPECT_FALSE(s.sched->reserveInvoke("acme.a"));
  EXPECT_TRUE(s.sched->reserveInvoke("acme.b"));  // another plugin's window is its own
  s.clock->Advance(59 * kSecond);
  EXPECT_FALSE(s.sched->reserveInvoke("acme.a"));
  s.clock->Advance(kSecond);  // the first 120 are exactly 60 s old now: out of the window
  EXPECT_TRUE(s.sched->reserveInvoke("acme.a"));
}

TEST(ServiceScheduler, TicksComeOneIntervalAfterTheLastTickReturned) {
  Scheduled s;
  const std::string id = "acme.tick";
  AddServicePlugin(s.p, id, {{"s", "rec", "gate", "", "rec", "60"}});
  s.Load();
  StartServiceScheduler(s.host.get(), Bg());
  auto startup = waitPhase(s.p, id, "startup", 1);
  ASSERT_EQ(startup.size(), 1u);
  EXPECT_EQ(startup[0].Text("occurred_at"), s.At(0));
  EXPECT_EQ(startup[0].Context("serve_started_at"), s.At(0));
  EXPECT_EQ(startup[0].Context("enabled_at"), s.At(0));
  ASSERT_TRUE(s.clock->WaitPending(s.Due({60})));  // no health entry point: no health timer

  // The first tick lasts 10 s; the next comes 60 s after it returned.
  s.clock->Advance(60 * kSecond);
  auto first = waitPhase(s.p, id, "tick", 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Text("occurred_at"), s.At(60));
  EXPECT_FALSE(first[0].HasMissed());
  s.clock->Advance(10 * kSecond);
  servicetest::openGate(s.p, id);
  ASSERT_TRUE(s.clock->WaitPending(s.Due({130})));
  s.clock->Advance(60 * kSecond);
  auto second = waitPhase(s.p, id, "tick", 2);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].Text("occurred_at"), s.At(130));
  ASSERT_TRUE(s.clock->WaitPending(s.Due({190})));

  s.Stop();
  EXPECT_TRUE(s.sched->trackedKeys().empty());
  EXPECT_TRUE(s.clock->Pending().empty());
  auto stops = keptPhase(s.p, id, "shutdown");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].Context("reason"), "serve.stop");
  EXPECT_EQ(stops[0].Context("serve_started_at"), s.At(0));
}

TEST(ServiceScheduler, HealthComesThreeHundredSecondsAfterTheLastReturned) {
  Scheduled s;
  const std::string id = "acme.health";
  AddServicePlugin(s.p, id, {{"h", "rec", "", "gate"}});
  s.Load();
  StartServiceScheduler(s.host.get(), Bg());
  waitPhase(s.p, id, "startup", 1);
  ASSERT_TRUE(s.clock->WaitPending(s.Due({300})));
  s.clock->Advance(300 * kSecond);
  waitPhase(s.p, id, "health", 1);
  s.clock->Advance(20 * kSecond);
  servicetest::openGate(s.p, id);
  ASSERT_TRUE(s.clock->WaitPending(s.Due({620})));
  s.clock->Advance(300 * kSecond);
  auto checks = waitPhase(s.p, id, "health", 2);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[1].Text("occurred_at"), s.At(620));
  ASSERT_TRUE(s.clock->WaitPending(s.Due({920})));
  s.Stop();
  EXPECT_TRUE(keptPhase(s.p, id, "shutdown").empty());  // no shutdown entry point
}

// A health call that falls due while a tick holds the one worker is refused as busy,
// and made once more when the tick returns; nothing is lost.
TEST(ServiceScheduler, AHealthCallRefusedByARunningTickFollowsIt) {
  Scheduled s;
  const std::string id = "acme.both";
  AddServicePlugin(s.p, id, {{"s", "rec", "gate", "rec", "", "60"}});
  s.Load();
  StartServiceScheduler(s.host.get(), Bg());
  waitPhase(s.p, id, "startup", 1);
  ASSERT_TRUE(s.clock->WaitPending(s.Due({60, 300})));
  s.clock->Advance(60 * kSecond);
  waitPhase(s.p, id, "tick", 1);
  s.clock->Advance(240 * kSecond);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       s.sched->healthAfterTickKeys().empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(s.sched->healthAfterTickKeys().empty()) << "the health call never met the busy worker";
  EXPECT_TRUE(keptPhase(s.p, id, "health").empty());
  servicetest::openGate(s.p, id);
  auto health = waitPhase(s.p, id, "health", 1);
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0].Text("occurred_at"), s.At(300));
  s.Stop();
}

// A tick that falls due while a health call holds the one worker is refused as busy and
// owed: the next tick, one interval later, carries it as missed.
TEST(ServiceScheduler, ATickRefusedByARunningHealthCallIsOwedToTheNext) {
  Scheduled s;
  const std::string id = "acme.owed";
  AddServicePlugin(s.p, id, {{"s", "rec", "rec", "gate", "", "70"}});
  s.Load();
  StartServiceScheduler(s.host.get(), Bg());
  waitPhase(s.p, id, "startup", 1);
  ASSERT_TRUE(s.clock->WaitPending(s.Due({70, 300})));
  for (int64_t k = 1; k <= 4; ++k) {
    s.clock->Advance(70 * kSecond);
    ASSERT_EQ(waitPhase(s.p, id, "tick", static_cast<size_t>(k)).size(), static_cast<size_t>(k));
    const int64_t next = 70 * (k + 1);
    ASSERT_TRUE(s.clock->WaitPending(next < 300 ? s.Due({next, 300}) : s.Due({300, next}))) << k;
  }
  // +300: the health call takes the worker and waits at the gate; +350: the tick is busy.
  s.clock->Advance(20 * kSecond);
  ASSERT_EQ(waitPhase(s.p, id, "health", 1).size(), 1u);
  s.clock->Advance(50 * kSecond);
  ASSERT_TRUE(s.clock->WaitPending(s.Due({420}))) << "the busy tick was not followed by the next interval";
  EXPECT_EQ(keptPhase(s.p, id, "tick").size(), 4u);
  servicetest::openGate(s.p, id);
  ASSERT_TRUE(s.clock->WaitPending(s.Due({420, 650})));  // health 300 s after it returned
  s.clock->Advance(70 * kSecond);
  auto ticks = waitPhase(s.p, id, "tick", 5);
  ASSERT_EQ(ticks.size(), 5u);
  EXPECT_EQ(ticks[4].Text("occurred_at"), s.At(420));
  EXPECT_EQ(ticks[4].Missed(), 1);
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(ticks[i].HasMissed()) << i;
  s.Stop();
}

TEST(ServiceScheduler, ATickTheWindowRefusesIsOwedUntilTheWindowHasRoom) {
  Scheduled s;
  AddServicePlugin(s.p, "acme.a", {{"s", "rec", "rec", "", "rec", "45"}});
  AddServicePlugin(s.p, "acme.b", {{"s", "rec", "rec", "", "rec", "45"}});
  s.Load();
  StartServiceScheduler(s.host.get(), Bg());
  waitPhase(s.p, "acme.a", "startup", 1);
  waitPhase(s.p, "acme.b", "startup", 1);
  ASSERT_TRUE(s.clock->WaitPending(s.Due({45, 45})));
  int filled = 0;
  while (s.sched->reserveInvoke("acme.a")) ++filled;
  EXPECT_EQ(filled, 119);  // the start-up call took the first place

  // At +45 a's tick is refused without a call and owed; b's window is untouched.
  s.clock->Advance(45 * kSecond);
  waitPhase(s.p, "acme.b", "tick", 1);
  // Retried when a's window has room again (+60), not at once and not at +90.
  ASSERT_TRUE(s.clock->WaitPending(s.Due({60, 90})));
  EXPECT_TRUE(keptPhase(s.p, "acme.a", "tick").empty());
  s.clock->Advance(15 * kSecond);
  auto owed = waitPhase(s.p, "acme.a", "tick", 1);
  ASSERT_EQ(owed.size(), 1u);
  EXPECT_EQ(owed[0].Text("occurred_at"), s.At(60));
  EXPECT_GE(owed[0].Missed(), 1);
  ASSERT_TRUE(s.clock->WaitPending(s.Due({90, 105})));

  // Shutdown calls are never refused, however full the window.
  while (s.sched->reserveInvoke("acme.a")) {
  }
  s.Stop();
  EXPECT_EQ(keptPhase(s.p, "acme.a", "shutdown").size(), 1u);
  EXPECT_EQ(keptPhase(s.p, "acme.b", "shutdown").size(), 1u);
}

TEST(ServiceScheduler, EnablingAgainTracksOnlyNewlyDeclaredServices) {
  Scheduled s;
  const std::string id = "acme.grow";
  AddServicePlugin(s.p, id, {{"one", "rec1", "", "rec1"}});
  s.Load();
  // No server runs: an enable tracks nothing.
  OnServiceSchedulerPluginEnabled(s.host.get(), Bg(), id);
  EXPECT_TRUE(s.sched->trackedKeys().empty());

  StartServiceScheduler(s.host.get(), Bg());
  waitPhase(s.p, id, "startup", 1);
  // The health timer is armed once the start-up call has returned.
  ASSERT_TRUE(s.clock->WaitPending(s.Due({300})));
  OnServiceSchedulerPluginEnabled(s.host.get(), Bg(), id);
  EXPECT_EQ(s.sched->trackedKeys(), (std::vector<std::string>{serviceEntryKey(id, "one")}));

  // A new release declares a second service: only that one starts up.
  s.clock->Advance(30 * kSecond);
  AddServicePlugin(s.p, id, {{"one", "rec1", "", "rec1"}, {"two", "rec2", "", "rec2"}});
  OnServiceSchedulerPluginEnabled(s.host.get(), Bg(), id);
  auto startups = waitPhase(s.p, id, "startup", 2);
  ASSERT_EQ(startups.size(), 2u);
  EXPECT_EQ(startups[0].Op(), "rec1");
  EXPECT_EQ(startups[1].Op(), "rec2");
  EXPECT_EQ(startups[1].Context("enabled_at"), s.At(30));
  EXPECT_EQ(startups[1].Context("serve_started_at"), s.At(0));
  EXPECT_EQ(s.sched->trackedKeys().size(), 2u);
  ASSERT_TRUE(s.clock->WaitPending(s.Due({300, 330})));
  s.Stop();
}

TEST(ServiceScheduler, StopThenStartMakesFreshStartupCalls) {
  Scheduled s;
  const std::string id = "acme.again";
  AddServicePlugin(s.p, id, {{"s", "rec", "", "rec", "rec"}});
  s.Load();
  s.Stop();  // inactive: nothing
  StartServiceScheduler(s.host.get(), Bg());
  waitPhase(s.p, id, "startup", 1);
  ASSERT_TRUE(s.clock->WaitPending(s.Due({300})));  // the start-up call has returned
  StartServiceScheduler(s.host.get(), Bg());  // active already: nothing
  s.clock->Advance(100 * kSecond);
  s.Stop();
  EXPECT_FALSE(s.sched->isActive());
  ASSERT_EQ(keptPhase(s.p, id, "shutdown").size(), 1u);
  s.clock->Advance(5 * kSecond);
  StartServiceScheduler(s.host.get(), Bg());
  auto startups = waitPhase(s.p, id, "startup", 2);
  ASSERT_EQ(startups.size(), 2u);
  EXPECT_EQ(startups[1].Context("serve_started_at"), s.At(105));
  EXPECT_EQ(startups[1].Context("enabled_at"), s.At(105));
  ASSERT_TRUE(s.clock->WaitPending(s.Due({405})));
  // The host's own shutdown stops the scheduler the serve run left running.
  auto closed = s.host->ShutdownContext(Bg());
  EXPECT_TRUE(closed) << closed.error().Message();
  EXPECT_EQ(keptPhase(s.p, id, "shutdown").size(), 2u);
  EXPECT_FALSE(s.sched->isActive());
}

TEST(ServiceScheduler, DisablingDrainsTheServicesBeforeTheWorkerStops) {
  Scheduled s;
  const std::string id = "acme.off";
  Release r = AddServicePlugin(s.p, id, {{"s", "rec", "rec", "", "rec", "60"}});
  AddServicePlugin(s.p, "acme.drain", {{"s", "rec", "rec", "", "rec", "60"}});
  s.Load();
  StartServiceScheduler(s.host.get(), Bg());
  waitPhase(s.p, id, "startup", 1);
  ASSERT_TRUE(s.clock->WaitPending(s.Due({60, 60})));  // armed once the start-up calls returned

  // A drain without a reason is the disable's; the other plugin's entry stays.
  OnServiceSchedulerPluginDisabled(s.host.get(), Bg(), "acme.drain", "");
  auto drained = keptPhase(s.p, "acme.drain", "shutdown");
  ASSERT_EQ(drained.size(), 1u);  // made in the draining thread: over when the drain returns
  EXPECT_EQ(drained[0].Context("reason"), "plugin.disable");
  EXPECT_EQ(s.sched->trackedKeys(), (std::vector<std::string>{serviceEntryKey(id, "s")}));
  ASSERT_TRUE(s.clock->WaitPending(s.Due({60})));
  auto pool = s.host->Runtime()->workersForInvoke(runtime::poolKey(id, r.Digest), false);
  ASSERT_EQ(pool.size(), 1u);
  std::shared_ptr<runtime::runtimeWorker> worker = pool[0];
  const auto before = runtime::WorkerClock::now();

  auto disabled = PluginDisable(s.host.get(), id, r.Digest, "operator");
  ASSERT_TRUE(disabled) << disabled.error().Message();
  EXPECT_TRUE(s.sched->trackedKeys().empty());
  EXPECT_TRUE(s.clock->Pending().empty());
  // The shutdown call used the worker after the plugin was recorded disabled (its guest
  // may no longer write its state then, so it keeps no record), and the worker was
  // stopped only afterwards.
  EXPECT_FALSE(worker->idleSince(before));
  EXPECT_FALSE(worker->Alive());
  EXPECT_EQ(s.host->Runtime()->workerCountFor(id, r.Digest), 0);
  s.clock->Advance(60 * kSecond);
  EXPECT_TRUE(keptPhase(s.p, id, "tick").empty());
  s.Stop();
}

TEST(ServiceScheduler, AStopEndsWithinItsDeadline) {
  Scheduled s;
  AddServicePlugin(s.p, "acme.hang", {{"s", "rec", "", "rec", "gate"}});
  AddServicePlugin(s.p, "acme.quick", {{"s", "rec", "", "rec", "rec"}});
  s.Load();
  StartServiceScheduler(s.host.get(), Bg());
  ASSERT_TRUE(s.clock->WaitPending(s.Due({300, 300})));  // both start-up calls returned
  const auto began = std::chrono::steady_clock::now();
  s.Stop();  // acme.hang's shutdown call never answers before the 3 s are over
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_TRUE(s.sched->trackedKeys().empty());
  EXPECT_EQ(keptPhase(s.p, "acme.hang", "shutdown").size(), 1u);  // it was called
}

}  // namespace
}  // namespace scheduler_test
}  // namespace zar::plugins
