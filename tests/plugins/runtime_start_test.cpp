// Starting a release's workers and keeping them in pools, over real `zar plugin-worker`
// children and stored package archives; the runtime states go to a recording callback.
#include "plugins/runtime/start.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plugins/runtime/supervisor.h"
#include "runtime_fixture.h"
#include "../support/context.h"

namespace zar::plugins::runtime {
namespace start_test {
namespace {

using zar::testing::Bg;
using namespace std::chrono_literals;
using runtimetest::ExpectIssue;
using runtimetest::Guest;
using runtimetest::Release;
using runtimetest::RuntimeProject;

constexpr std::string_view kPlugin = "acme.echo";
using States = std::vector<std::string>;

// Hooks that record every published state and find releases in the project.
struct Recorder {
  RuntimeProject* project = nullptr;
  States states;
  RuntimeHooks Hooks() {
    RuntimeHooks h;
    h.SetRuntimeState = [this](std::string_view, std::string_view state) -> Status {
      states.emplace_back(state);
      return {};
    };
    h.Paths = [this](std::string_view id, std::string_view digest) -> Result<RuntimePaths> {
      for (const auto& p : project->reg.Plugins) {
        if (p.ID != id) continue;
        RuntimePaths paths;
        paths.Archive = ZAR_TRY(archivePathFor(project->dir.Path("_zar/plugins"), digest, p));
        auto manifest = ZAR_TRY(readInstalledManifest(paths.Archive));
        const auto* rt = manifest.Get("runtime");
        const auto* m = rt ? rt->Get("module") : nullptr;
        if (m && m->AsText()) paths.Module = *m->AsText();
        return paths;
      }
      return plugincontract::FailIssue("plugin.not_found", "unknown plugin " + std::string(id));
    };
    return h;
  }
};

TEST(RuntimeStart, StatesAndWorkersOfAStart) {
  RuntimeProject project;
  Release echo = project.Add(std::string(kPlugin), Guest("echo"));
  Release bare = project.Add("acme.bare", "");
  Release odd = project.Add("acme.odd", Guest("noinvoke"));
  runtimeSupervisor sup(project.dir.Path(), ZAR_BIN);
  Recorder rec{&project};

  ASSERT_TRUE(startRuntimeWorkers(Bg(), sup, kPlugin, echo.Digest, 2, rec.Hooks()));
  EXPECT_EQ(rec.states, (States{"starting", "ready"}));
  EXPECT_EQ(sup.workerCountFor(kPlugin, echo.Digest), 2);
  // Enough workers already: nothing is written and nothing started.
  ASSERT_TRUE(startRuntimeWorkers(Bg(), sup, kPlugin, echo.Digest, 2, rec.Hooks()));
  ASSERT_TRUE(startRuntimeWorkers(Bg(), sup, kPlugin, echo.Digest, 1, rec.Hooks()));
  EXPECT_EQ(rec.states.size(), 2u);

  // No runtime table, or a module the child would refuse: "ready" without a worker.
  for (const auto& [id, digest] : {std::pair{"acme.bare", bare.Digest}, std::pair{"acme.odd", odd.Digest}}) {
    rec.states.clear();
    ASSERT_TRUE(startRuntimeWorkers(Bg(), sup, id, digest, 1, rec.Hooks())) << id;
    EXPECT_EQ(rec.states, (States{"starting", "ready"})) << id;
    EXPECT_FALSE(sup.hasWorker(id, digest)) << id;
  }

  // An unknown release fails after "starting" and publishes the empty state.
  rec.states.clear();
  auto st = startRuntimeWorkers(Bg(), sup, "acme.none", echo.Digest, 1, rec.Hooks());
  ExpectIssue(st, "plugin.not_found", "unknown plugin acme.none");
  EXPECT_EQ(rec.states, (States{"starting", ""}));
}

TEST(RuntimeStart, ModuleThatDoesNotMatchItsInventoryReachesNoChild) {
  RuntimeProject project;
  Release r = project.Add(std::string(kPlugin), Guest("echo"),
                          [](testing::PluginPackage& pkg) { pkg.Set("plugin.wasm", Guest("trap")); }, true);
  runtimeSupervisor sup(project.dir.Path(), ZAR_BIN);
  Recorder rec{&project};
  auto st = startRuntimeWorkers(Bg(), sup, kPlugin, r.Digest, 1, rec.Hooks());
  ExpectIssue(st, "plugin.member_tampered", R"(member "plugin.wasm" does not match inventory)");
  EXPECT_EQ(rec.states, (States{"starting", ""}));
  EXPECT_EQ(sup.workerCountFor(kPlugin, r.Digest), 0);
  ExpectIssue(sup.startPool(Bg(), kPlugin, r.Digest, r.ArchivePath, "plugin.wasm", 1), "plugin.member_tampered",
              R"(member "plugin.wasm" does not match inventory)");
}

TEST(RuntimePools, ExtrasOutliveTheirPrimaryUntilTheNextStart) {
  RuntimeProject project;
  Release r = project.Add(std::string(kPlugin), Guest("echo"));
  runtimeSupervisor sup(project.dir.Path(), ZAR_BIN);
  const std::string key = poolKey(kPlugin, r.Digest);
  EXPECT_EQ(key, std::string(kPlugin) + '\0' + r.Digest);

  // startPool adds at most one worker per call.
  ASSERT_TRUE(sup.startPool(Bg(), kPlugin, r.Digest, r.ArchivePath, "plugin.wasm", 2));
  EXPECT_EQ(sup.workerCountFor(kPlugin, r.Digest), 1);
  ASSERT_TRUE(sup.startPool(Bg(), kPlugin, r.Digest, r.ArchivePath, "plugin.wasm", 2));
  ASSERT_TRUE(sup.startPool(Bg(), kPlugin, r.Digest, r.ArchivePath, "plugin.wasm", 2));
  auto both = sup.workersForInvoke(key, true);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(both[0]->Pid(), both[1]->Pid());

  sup.removeWorker(key, both[0]);
  EXPECT_EQ(sup.workerCountFor(kPlugin, r.Digest), 1);
  EXPECT_TRUE(sup.hasWorker(kPlugin, r.Digest));
  EXPECT_TRUE(sup.workersForInvoke(key, false).empty());
  ExpectIssue(sup.invokeWithPool(Bg(), kPlugin, r.Digest, "echo", "{}", {}, {}, {}, false),
              "plugin.precondition_failed", "worker not running");
  EXPECT_TRUE(sup.invokeWithPool(Bg(), kPlugin, r.Digest, "echo", "{}", {}, {}, {}, true));

  ASSERT_TRUE(sup.startPool(Bg(), kPlugin, r.Digest, r.ArchivePath, "plugin.wasm", 2));
  auto primary = sup.workersForInvoke(key, false);
  ASSERT_EQ(primary.size(), 1u);
  EXPECT_NE(primary[0], both[1]);
  EXPECT_EQ(sup.workersForInvoke(key, true).back(), both[1]);
  // An empty module path starts nothing.
  ASSERT_TRUE(sup.startPool(Bg(), "acme.other", r.Digest, r.ArchivePath, "", 1));
  EXPECT_FALSE(sup.hasWorker("acme.other", r.Digest));
}

TEST(RuntimePools, TwoDigestsMakeTwoPoolsAndThePluginStopEndsBoth) {
  RuntimeProject project;
  Release a = project.Add(std::string(kPlugin), Guest("echo"));
  Release b = project.Add(std::string(kPlugin), Guest("blob"));
  Release other = project.Add("acme.other", Guest("echo"));
  ASSERT_NE(a.Digest, b.Digest);
  runtimeSupervisor sup(project.dir.Path(), ZAR_BIN);
  for (const Release* r : {&a, &b}) ASSERT_TRUE(sup.startPool(Bg(), kPlugin, r->Digest, r->ArchivePath, "plugin.wasm", 1));
  ASSERT_TRUE(sup.startPool(Bg(), "acme.other", other.Digest, other.ArchivePath, "plugin.wasm", 1));
  EXPECT_EQ(sup.workerCountFor(kPlugin, a.Digest), 1);
  EXPECT_EQ(sup.workerCountFor(kPlugin, b.Digest), 1);
  auto gone = sup.workersForInvoke(poolKey(kPlugin, a.Digest), false);

  sup.stop(kPlugin);
  EXPECT_FALSE(sup.hasWorker(kPlugin, a.Digest));
  EXPECT_FALSE(sup.hasWorker(kPlugin, b.Digest));
  EXPECT_TRUE(sup.hasWorker("acme.other", other.Digest));
  EXPECT_FALSE(gone[0]->Alive());

  sup.close();
  EXPECT_FALSE(sup.hasWorker("acme.other", other.Digest));
  EXPECT_FALSE(sup.startPool(Bg(), kPlugin, a.Digest, a.ArchivePath, "plugin.wasm", 1));
  sup.close();
}

TEST(RuntimePools, IdleTimeFromTheEnvironment) {
  struct Case {
    std::string value;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"", 5min}, {"0", 5min}, {"-5s", 5min}, {"soon", 5min}, {"90s", 90s}, {" 1h30m\t", 90min}, {"1.5s", 1500ms},
  };
  for (const auto& c : cases) EXPECT_EQ(workerIdleTimeout(c.value), c.want) << c.value;
  ::setenv("ZAR_PLUGIN_WORKER_IDLE", "90s", 1);
  runtimeSupervisor sup("/nonexistent", ZAR_BIN);
  ::unsetenv("ZAR_PLUGIN_WORKER_IDLE");
  EXPECT_EQ(sup.idleTimeout(), 90s);
  EXPECT_EQ(sup.exePath(), ZAR_BIN);
}

// A clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> offset = std::make_shared<std::atomic<int64_t>>(0);
  WorkerTimeouts Timeouts() const {
    WorkerTimeouts t;
    t.Now = [o = offset] { return WorkerClock::time_point(std::chrono::nanoseconds(o->load())); };
    return t;
  }
  void Advance(std::chrono::nanoseconds d) const { offset->fetch_add(d.count()); }
};

TEST(RuntimePools, AnInvocationNeverReapsItsOwnIdlePool) {
  RuntimeProject project;
  Release a = project.Add(std::string(kPlugin), Guest("echo"));
  Release b = project.Add("acme.other", Guest("echo"));
  FakeClock clock;
  SupervisorOptions o;
  o.Timeouts = clock.Timeouts();
  runtimeSupervisor sup(project.dir.Path(), ZAR_BIN, o);
  ASSERT_TRUE(sup.startPool(Bg(), kPlugin, a.Digest, a.ArchivePath, "plugin.wasm", 1));
  ASSERT_TRUE(sup.startPool(Bg(), "acme.other", b.Digest, b.ArchivePath, "plugin.wasm", 1));
  auto pid = sup.workersForInvoke(poolKey(kPlugin, a.Digest), false)[0]->Pid();

  clock.Advance(6min);
  // Both pools are idle now: the call runs on its own worker, the other pool is reaped.
  auto r = sup.invokeWithPool(Bg(), kPlugin, a.Digest, "echo", "{}", {}, {}, {}, false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(sup.workersForInvoke(poolKey(kPlugin, a.Digest), false)[0]->Pid(), pid);
  EXPECT_FALSE(sup.hasWorker("acme.other", b.Digest));

  // The call made it used again; only past another idle time does the reap take it.
  clock.Advance(4min);
  sup.reapIdle();
  EXPECT_TRUE(sup.hasWorker(kPlugin, a.Digest));
  clock.Advance(2min);
  sup.reapIdle();
  EXPECT_FALSE(sup.hasWorker(kPlugin, a.Digest));
}

// The manifest's runtime.memory_mib reaches the release's workers: a guest grows to it
// and no further, and one that starts above it fails each call while its worker stays.
TEST(RuntimePools, TheManifestMemoryLimitReachesTheGuest) {
  RuntimeProject project;
  auto limit = [](testing::PluginPackage& pkg) { pkg.Manifest += "memory_mib = 4\n"; };
  Release grow = project.Add("acme.grow", Guest("grow"), limit);
  Release big = project.Add("acme.big", Guest("bigmem"), limit);
  Release open = project.Add("acme.open", Guest("bigmem"));
  EXPECT_EQ(guestMemoryPages(grow.ArchivePath), 64u);
  EXPECT_EQ(guestMemoryPages(open.ArchivePath), 0u);
  runtimeSupervisor sup(project.dir.Path(), ZAR_BIN);
  ASSERT_TRUE(sup.startPool(Bg(), "acme.grow", grow.Digest, grow.ArchivePath, "plugin.wasm", 1));
  ASSERT_TRUE(sup.startPool(Bg(), "acme.big", big.Digest, big.ArchivePath, "plugin.wasm", 1));
  ASSERT_TRUE(sup.startPool(Bg(), "acme.open", open.Digest, open.ArchivePath, "plugin.wasm", 1));
  for (int round = 0; round < 2; round++) {
    auto grown = sup.invokeWithPool(Bg(), "acme.grow", grow.Digest, "grow", "{}", {}, {}, {}, false);
    ASSERT_TRUE(grown) << grown.error().Message();
    EXPECT_EQ(grown->Body, R"({"pages":64})");
    auto refused = sup.invokeWithPool(Bg(), "acme.big", big.Digest, "x", "{}", {}, {}, {}, false);
    ASSERT_FALSE(refused);
    const auto* issue = refused.error().As<plugincontract::PackageIssue>();
    ASSERT_NE(issue, nullptr) << refused.error().Message();
    EXPECT_EQ(issue->Code, "plugin.wasm_invalid");
    EXPECT_TRUE(sup.hasWorker("acme.big", big.Digest));
    EXPECT_TRUE(sup.invokeWithPool(Bg(), "acme.open", open.Digest, "x", "{}", {}, {}, {}, false));
  }
}

TEST(RuntimePools, TheReapTaskStopsIdleWorkersOnItsOwn) {
  RuntimeProject project;
  Release r = project.Add(std::string(kPlugin), Guest("echo"));
  FakeClock clock;
  SupervisorOptions o;
  o.Timeouts = clock.Timeouts();
  o.ReapInterval = 20ms;
  runtimeSupervisor sup(project.dir.Path(), ZAR_BIN, o);
  ASSERT_TRUE(sup.startPool(Bg(), kPlugin, r.Digest, r.ArchivePath, "plugin.wasm", 1));
  auto w = sup.workersForInvoke(poolKey(kPlugin, r.Digest), false).at(0);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sup.hasWorker(kPlugin, r.Digest));
  clock.Advance(5min);
  for (int i = 0; i < 500 && sup.hasWorker(kPlugin, r.Digest); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(sup.hasWorker(kPlugin, r.Digest));
  // The reap takes the worker out of its pool first and stops it after, outside the lock.
  for (int i = 0; i < 500 && w->Alive(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(w->Alive());
}

TEST(RuntimePools, EnvelopeOverOneMebibyteIsRefusedBeforeAWorkerIsChosen) {
  runtimeSupervisor sup("/nonexistent", ZAR_BIN);
  ExpectIssue(sup.invokeWithPool(Bg(), kPlugin, "sha256:x", "op", std::string(1048577, ' '), {}, {}, {}, false),
              "plugin.limit_exceeded", "invoke payload exceeds max frame size");
  ExpectIssue(sup.invokeWithPool(Bg(), kPlugin, "sha256:x", "op", std::string(1048576, ' '), {}, {}, {}, false),
              "plugin.precondition_failed", "worker not running");
}

TEST(RuntimePools, ALostWorkerLeavesThePool) {
  RuntimeProject project;
  Release r = project.Add(std::string(kPlugin), Guest("spin"));
  SupervisorOptions o;
  o.Timeouts.Invoke = 300ms;
  runtimeSupervisor sup(project.dir.Path(), ZAR_BIN, o);
  ASSERT_TRUE(sup.startPool(Bg(), kPlugin, r.Digest, r.ArchivePath, "plugin.wasm", 1));
  auto w = sup.workersForInvoke(poolKey(kPlugin, r.Digest), false)[0];
  ExpectIssue(sup.invokeWithPool(Bg(), kPlugin, r.Digest, "spin", "{}", {}, {}, {}, false), "plugin.timeout",
              "invoke deadline exceeded");
  EXPECT_FALSE(sup.hasWorker(kPlugin, r.Digest));
  // The reap takes the worker out of its pool first and stops it after, outside the lock.
  for (int i = 0; i < 500 && w->Alive(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(w->Alive());
}

// A host-call handler that holds its invocation until released.
struct Gate {
  std::promise<void> entered;
  std::promise<void> opener;
  std::shared_future<void> open = opener.get_future().share();
  HostCallHandler Handler() {
    return [this](const base::Context&, std::string_view, std::string_view,
                  std::string_view) -> Result<HostCallAnswer> {
      entered.set_value();
      open.wait();
      return HostCallAnswer{R"({"schema":"zar.plugin.host.result/v1","ok":true})"};
    };
  }
};

TEST(RuntimePools, BusyWorkersAreWaitedForOnlyWhenTheCallerAsks) {
  RuntimeProject project;
  Release r = project.Add(std::string(kPlugin), Guest("hostcall"));
  runtimeSupervisor sup(project.dir.Path(), ZAR_BIN);
  ASSERT_TRUE(sup.startPool(Bg(), kPlugin, r.Digest, r.ArchivePath, "plugin.wasm", 1));
  const std::string call = R"({"schema":"zar.plugin.host.request/v1"})";

  Gate gate;
  auto first = std::async(std::launch::async, [&] {
    return sup.invokeWithPool(Bg(), kPlugin, r.Digest, "op", call, gate.Handler(), {}, {}, false);
  });
  gate.entered.get_future().wait();
  // Background callers are told at once; waiting callers wait until their context ends.
  ExpectIssue(sup.invokeWithPool(Bg(), kPlugin, r.Digest, "op", call, {}, {}, {}, false), "plugin.limit_exceeded",
              "worker already has an active invoke");
  auto soon = base::WithTimeout(Bg(), 100ms);
  auto waited = sup.invokeWithPool(soon.ctx, kPlugin, r.Digest, "op", call, {}, {}, {}, false, BusyWorker::Wait);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(base::ErrDeadlineExceeded)) << waited.error().Message();

  auto patient = std::async(std::launch::async, [&] {
    return sup.invokeWithPool(Bg(), kPlugin, r.Digest, "op", call, {}, {}, {}, false, BusyWorker::Wait);
  });
  std::this_thread::sleep_for(50ms);
  gate.opener.set_value();
  auto a = first.get();
  EXPECT_TRUE(a) << a.error().Message();
  auto b = patient.get();
  EXPECT_TRUE(b) << b.error().Message();
}

TEST(RuntimePools, ANestedCallOfTheSameReleaseFailsAtOnce) {
  RuntimeProject project;
  Release r = project.Add(std::string(kPlugin), Guest("hostcall"));
  runtimeSupervisor sup(project.dir.Path(), ZAR_BIN);
  ASSERT_TRUE(sup.startPool(Bg(), kPlugin, r.Digest, r.ArchivePath, "plugin.wasm", 1));
  Result<InvokeResult> nested = Fail("not called");
  HostCallHandler handler = [&](const base::Context& ctx, std::string_view, std::string_view,
                                std::string_view) -> Result<HostCallAnswer> {
    nested = sup.invokeWithPool(ctx, kPlugin, r.Digest, "op", "{}", {}, {}, {}, false, BusyWorker::Wait);
    return HostCallAnswer{R"({"schema":"zar.plugin.host.result/v1"})"};
  };
  auto outer = sup.invokeWithPool(Bg(), kPlugin, r.Digest, "op", R"({"x":1})", handler, {}, {}, false,
                                  BusyWorker::Wait);
  ASSERT_TRUE(outer) << outer.error().Message();
  ExpectIssue(nested, "plugin.limit_exceeded", "worker already has an active invoke");
}

TEST(RuntimePools, PoolsWithExtrasServeConcurrentCalls) {
  RuntimeProject project;
  Release r = project.Add(std::string(kPlugin), Guest("hostcall"));
  runtimeSupervisor sup(project.dir.Path(), ZAR_BIN);
  for (int i = 0; i < 2; i++) ASSERT_TRUE(sup.startPool(Bg(), kPlugin, r.Digest, r.ArchivePath, "plugin.wasm", 2));
  Gate gate;
  auto first = std::async(std::launch::async, [&] {
    return sup.invokeWithPool(Bg(), kPlugin, r.Digest, "op", "{}", gate.Handler(), {}, {}, true);
  });
  gate.entered.get_future().wait();
  auto second = sup.invokeWithPool(Bg(), kPlugin, r.Digest, "op", "{}", {}, {}, {}, true);
  EXPECT_TRUE(second) << second.error().Message();
  gate.opener.set_value();
  EXPECT_TRUE(first.get());
}

}  // namespace
}  // namespace start_test
}  // namespace zar::plugins::runtime
