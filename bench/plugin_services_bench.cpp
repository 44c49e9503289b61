// One tick call through the service scheduler on a warm worker (the due timer, the
// rate window, the service resolved afresh from the registry file and the stored
// archive, the call input and its check, the invocation, the answer's check, the next
// timer armed) beside, in the same run, a bare invokeWithPool of the same entry point:
// the scheduler's own cost per call. The scheduler runs on a clock the benchmark moves,
// so each tick comes as soon as the previous one has returned.
// Prints `row | label | zar | peer | ratio | - |` with microseconds per tick.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "plugin_release.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "plugins/host/host.h"
#include "plugins/host/registry.h"
#include "plugins/runtime/supervisor.h"
#include "plugins/services/clock.h"
#include "plugins/services/scheduler.h"

namespace pl = zar::plugins;
namespace svc = zar::plugins::services;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTicks = 500;
constexpr std::string_view kID = "bench.services";

// Timers fire on the thread that advances the clock; armed() tells when one is pending.
class manualClock final : public svc::ServiceClock {
 public:
  zar::base::Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::unique_ptr<svc::ServiceTimer> After(zar::base::Duration delay, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_;
    timers_[id] = {now_.Add(delay), std::move(fn)};
    cv_.notify_all();
    return std::make_unique<timer>(this, id);
  }
  // Waits until a timer is pending: the tick before it has returned.
  void WaitArmed() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !timers_.empty(); });
  }
  // Waits until a timer is pending, then moves to its time and fires it.
  void FireNext() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !timers_.empty(); });
    auto it = std::min_element(timers_.begin(), timers_.end(),
                               [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
    now_ = std::max(now_, it->second.due);
    auto fn = std::move(it->second.fn);
    timers_.erase(it);
    lock.unlock();
    fn();
  }

 private:
  struct pending {
    zar::base::Time due;
    std::function<void()> fn;
  };
  class timer final : public svc::ServiceTimer {
   public:
    timer(manualClock* c, uint64_t id) : c_(c), id_(id) {}
    void Stop() override {
      std::lock_guard lock(c_->mu_);
      c_->timers_.erase(id_);
    }

   private:
    manualClock* c_;
    uint64_t id_;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  zar::base::Time now_ = zar::base::Time::Date(2026, 3, 9, 12, 0, 0);
  uint64_t next_ = 0;
  std::map<uint64_t, pending> timers_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double usPer(Clock::duration d, int n) { return std::chrono::duration<double, std::micro>(d).count() / n; }

}  // namespace

int main() {
  const char* bin = getenv("ZAR_BIN");
  setenv("ZAR_WORKER_EXE", bin ? bin : ZAR_BIN, 1);
  std::string dir = *zar::base::MakeTempDir("zar-services-bench-");
  // The event guest's "service" entry point answers a service result.
  pl::RegistryGrant run{"project.services.run", {}};
  zar::json::Value ids = zar::json::Value::MakeArray();
  ids.Push(zar::json::Value("s"));
  run.Scope.emplace("service_ids", ids);
  zar::bench::installRelease(dir, kID, zar::bench::guest("event"),
                             "\n[[requests]]\ncapability = \"project.services.run\"\n"
                             "scope = { service_ids = [\"s\"] }\n"
                             "\n[[contributions.services]]\nid = \"s\"\nstartup_entrypoint = \"service\"\n"
                             "tick_entrypoint = \"service\"\n"
                             "\n[[contributions.scheduled]]\nid = \"s\"\nentrypoint = \"service\"\n"
                             "interval_seconds = 60\n",
                             {run});
  auto ctx = zar::base::Context::Background();
  auto host = pl::Host::Load(dir);
  if (!host) abort();
  auto clock = std::make_shared<manualClock>();
  svc::InstallServiceScheduler(*host, clock);
  pl::Host& h = **host;
  svc::StartServiceScheduler(&h, ctx);
  clock->FireNext();  // the first tick, armed once the start-up call returned: warm now
  std::string digest = h.Registry().Plugins[0].ActiveContentDigest;
  if (!h.Runtime() || h.Runtime()->workerCountFor(kID, digest) != 1) abort();
  const std::string envelope = R"({"schema":"zar.plugin.call/v1","callId":"01JFBENCH0000000000000000","input":{}})";

  std::vector<double> scheduled, bare;
  int ticks = 0;
  for (int round = 0; round < 5; round++) {
    auto t0 = Clock::now();
    // Each firing waits for the timer the previous tick armed when it returned.
    for (int i = 0; i < kTicks; i++) clock->FireNext();
    clock->WaitArmed();
    auto t1 = Clock::now();
    for (int i = 0; i < kTicks; i++) {
      if (!h.Runtime()->invokeWithPool(ctx, kID, digest, "service", envelope, {}, {}, {}, false)) abort();
    }
    auto t2 = Clock::now();
    scheduled.push_back(usPer(t1 - t0, kTicks));
    bare.push_back(usPer(t2 - t1, kTicks));
    ticks += kTicks;
  }
  double zar = median(scheduled), peer = median(bare);
  printf("row | one tick call through the service scheduler vs bare invokeWithPool | %.1f us | %.1f us | %.2fx | - |\n",
         zar, peer, zar / peer);
  printf("ticks timed: %d\n", ticks);
  svc::StopServiceScheduler(&h, ctx);
  (void)h.ShutdownContext(ctx);
  (void)zar::base::RemoveAll(dir);
  return 0;
}
