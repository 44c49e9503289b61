#include "plugins/services/scheduler.h"

#include <algorithm>

#include "plugincontract/problem/problem.h"
#include "plugins/services/call.h"

namespace zar::plugins {
namespace services {

std::string serviceEntryKey(std::string_view plugin_id, std::string_view service_id) {
  std::string key(plugin_id);
  key.push_back('\0');
  key.append(service_id);
  return key;
}

base::Duration serviceTickInterval(const ServiceContribution& service) {
  if (service.TickIntervalSeconds <= 0) return base::Duration::zero();
  // Beyond what nanoseconds hold no tick ever comes.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;
  return std::chrono::seconds(std::min(service.TickIntervalSeconds, kMaxSeconds));
}

}  // namespace services

namespace {

bool hasTicks(const services::ServiceContribution& s) {
  return !s.TickEntrypoint.empty() && services::serviceTickInterval(s) > base::Duration::zero();
}

}  // namespace

serviceScheduler::serviceScheduler(services::ServiceParts parts, std::shared_ptr<services::ServiceClock> clock)
    : parts_(parts), clock_(clock ? std::move(clock) : services::SystemServiceClock()) {}

serviceScheduler::~serviceScheduler() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    active_ = false;
    for (auto& [key, e] : entries_) stopTimersLocked(*e);
  }
  for (;;) {
    std::map<uint64_t, task> running;
    {
      std::lock_guard lock(tasksMu_);
      running.swap(tasks_);
      finishedTasks_.clear();
    }
    if (running.empty()) break;
    for (auto& [serial, t] : running) t.cancel();
    running.clear();  // joins
  }
  // The system clock goes with its timer service, which first waits for a timer that is
  // firing now (it finds closing_ set); a clock shared with a test is only let go.
  clock_.reset();
}

void serviceScheduler::spawn(const base::Context& ctx, std::function<void(const base::Context&)> work) {
  base::CancelableContext child = base::WithCancel(ctx);
  std::vector<std::jthread> done;
  std::lock_guard lock(tasksMu_);
  for (uint64_t serial : finishedTasks_) {
    auto it = tasks_.find(serial);
    if (it == tasks_.end()) continue;
    done.push_back(std::move(it->second.thread));
    tasks_.erase(it);
  }
  finishedTasks_.clear();
  uint64_t serial = ++nextTask_;
  task& t = tasks_[serial];
  t.cancel = child.cancel;
  t.thread = std::jthread([this, serial, ctx = child.ctx, cancel = child.cancel, work = std::move(work)] {
    work(ctx);
    cancel();
    std::lock_guard lock(tasksMu_);
    finishedTasks_.push_back(serial);
  });
  // done is joined once the lock is released: its threads are past their last step,
  // which took this lock.
}

serviceScheduler::Entry serviceScheduler::findLocked(const std::string& key, const serviceScheduleEntry* same) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  if (same && it->second.get() != same) return nullptr;  // drained and tracked again since
  return it->second;
}

bool serviceScheduler::isActive() const {
  std::lock_guard lock(mu_);
  return active_;
}

std::vector<std::string> serviceScheduler::trackedKeys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [key, e] : entries_) keys.push_back(key);
  return keys;
}

std::vector<std::string> serviceScheduler::healthAfterTickKeys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [key, e] : entries_) {
    if (e->healthAfterTick) keys.push_back(key);
  }
  return keys;
}

// ---- The rate window ----

std::vector<base::Time>& serviceScheduler::prunedWindowLocked(const std::string& plugin_id) {
  std::vector<base::Time>& times = invokeTimes_[plugin_id];
  const base::Time cutoff = clock_->Now().Add(-services::kRateWindow);
  times.erase(times.begin(), std::find_if(times.begin(), times.end(), [&](const base::Time& t) { return t > cutoff; }));
  return times;
}

bool serviceScheduler::reserveInvoke(std::string_view plugin_id) {
  std::lock_guard lock(mu_);
  std::vector<base::Time>& times = prunedWindowLocked(std::string(plugin_id));
  if (times.size() >= size_t(services::kRateWindowInvocations)) return false;
  times.push_back(clock_->Now());
  return true;
}

bool serviceScheduler::windowAdmitsLocked(const std::string& plugin_id) {
  return prunedWindowLocked(plugin_id).size() < size_t(services::kRateWindowInvocations);
}

base::Duration serviceScheduler::windowOpensInLocked(const std::string& plugin_id) {
  std::vector<base::Time>& times = prunedWindowLocked(plugin_id);
  if (times.size() < size_t(services::kRateWindowInvocations)) return base::Duration::zero();
  // Room for one more once all but 119 of the recorded calls have left the window; each
  // recorded call is later than the cut-off, so that moment is still ahead.
  const base::Time& leaves = times[times.size() - services::kRateWindowInvocations];
  return leaves.Add(services::kRateWindow).Sub(clock_->Now());
}

// ---- Timers ----

void serviceScheduler::armTickTimerLocked(const std::string& key, serviceScheduleEntry& e, base::Duration delay,
                                          bool retry) {
  if (e.tickTimer) e.tickTimer->Stop();
  e.tickTimer.reset();
  e.tickArm = ++nextArm_;
  if (closing_ || delay <= base::Duration::zero()) return;
  e.tickTimer = clock_->After(delay, [this, key, arm = e.tickArm, retry] { onTickDue(key, arm, retry); });
}

void serviceScheduler::armHealthTimerLocked(const std::string& key, serviceScheduleEntry& e) {
  if (e.healthTimer) e.healthTimer->Stop();
  e.healthTimer.reset();
  e.healthArm = ++nextArm_;
  if (closing_) return;
  e.healthTimer = clock_->After(services::kHealthInterval, [this, key, arm = e.healthArm] { onHealthDue(key, arm); });
}

void serviceScheduler::stopTimersLocked(serviceScheduleEntry& e) {
  if (e.tickTimer) e.tickTimer->Stop();
  if (e.healthTimer) e.healthTimer->Stop();
  e.tickTimer.reset();
  e.healthTimer.reset();
  e.tickArm = ++nextArm_;
  e.healthArm = ++nextArm_;
}

// ---- Calls ----

namespace {

// The refusal of a call that found the release's one worker busy with another.
bool workerWasBusy(const Error& err) {
  const auto* issue = err.As<plugincontract::PackageIssue>();
  return issue && issue->Code == "plugin.limit_exceeded" && issue->Detail == "worker already has an active invoke";
}

}  // namespace

serviceScheduler::PhaseCall serviceScheduler::invokePhase(const base::Context& ctx, const Entry& e,
                                                          std::string_view phase, int64_t missed,
                                                          std::string_view reason, bool disable_drain) {
  const services::ServiceContribution& svc = e->svc;
  if (phase != "shutdown" && !reserveInvoke(svc.PluginID)) {
    if (phase == "tick") {
      std::lock_guard lock(mu_);
      if (findLocked(services::serviceEntryKey(svc.PluginID, svc.ContributionID), e.get())) {
        // The refused tick keeps the missed ticks it carried, and is one more itself.
        oweTickLocked(*e);
        e->pendingMissed += missed;
      }
    }
    return PhaseCall::Refused;
  }
  services::ServiceCallArgs args;
  {
    std::lock_guard lock(mu_);
    args.OccurredAt = base::FormatRfc3339(clock_->Now());
    args.ServeStartedAt = base::FormatRfc3339(serveStartedAt_);
    args.EnabledAt = base::FormatRfc3339(e->enabledAt);
  }
  if (phase == "tick") args.MissedTicks = missed;
  if (phase == "shutdown") args.Reason = std::string(reason);
  args.ForDisableDrain = disable_drain;
  auto made = services::PluginInvokeService(&parts_, ctx, svc.PluginID, svc.ContributionID, phase, args);
  if (!made && workerWasBusy(made.error())) {
    if (phase == "tick") {
      // Owed as a tick the window refused is: the next tick carries it as missed.
      std::lock_guard lock(mu_);
      if (findLocked(services::serviceEntryKey(svc.PluginID, svc.ContributionID), e.get())) {
        oweTickLocked(*e);
        e->pendingMissed += missed;
      }
    }
    return PhaseCall::Busy;
  }
  return PhaseCall::Made;
}

// ---- Tracking and start-up ----

void serviceScheduler::trackService(const base::Context& ctx, const services::ServiceContribution& svc) {
  const std::string key = services::serviceEntryKey(svc.PluginID, svc.ContributionID);
  {
    std::lock_guard lock(mu_);
    // A service listed by a start or an enable that a stop overtook is not tracked:
    // nothing would ever drain it.
    if (!active_ || closing_ || entries_.contains(key)) return;
    auto e = std::make_shared<serviceScheduleEntry>();
    e->svc = svc;
    e->enabledAt = clock_->Now();
    entries_.emplace(key, std::move(e));
  }
  runStartup(ctx, key);
}

void serviceScheduler::runStartup(const base::Context& ctx, const std::string& key) {
  std::lock_guard lock(mu_);
  Entry e = findLocked(key);
  if (!e || e->startupDone || closing_) return;
  spawn(ctx, [this, key, e](const base::Context& task_ctx) {
    invokePhase(task_ctx, e, "startup", 0, {}, false);
    std::lock_guard lock(mu_);
    if (!findLocked(key, e.get())) return;
    e->startupDone = true;
    if (hasTicks(e->svc)) armTickTimerLocked(key, *e, services::serviceTickInterval(e->svc), false);
    if (!e->svc.HealthEntrypoint.empty()) armHealthTimerLocked(key, *e);
  });
}

// ---- Ticks ----

void serviceScheduler::oweTickLocked(serviceScheduleEntry& e) {
  if (e.pendingTick) {
    ++e.pendingMissed;
  } else {
    e.pendingTick = true;
    e.pendingMissed = 1;
  }
}

void serviceScheduler::onTickDue(const std::string& key, uint64_t arm, bool retry) {
  std::lock_guard lock(mu_);
  Entry e = findLocked(key);
  if (!e || e->tickArm != arm || !active_ || closing_) return;
  e->tickTimer.reset();
  if (!e->startupDone) {
    armTickTimerLocked(key, *e, services::serviceTickInterval(e->svc), false);
  } else if (e->tickInFlight) {
    oweTickLocked(*e);
  } else if (e->pendingTick) {
    // A tick the rate window refused: it is made once the window has room, never
    // while it is full. A regular due that passes meanwhile is one more missed tick.
    if (windowAdmitsLocked(e->svc.PluginID)) {
      beginTickLocked(key, e, std::max<int64_t>(e->pendingMissed, 1));
      return;
    }
    if (!retry) ++e->pendingMissed;
    base::Duration wait = windowOpensInLocked(e->svc.PluginID);
    base::Duration interval = services::serviceTickInterval(e->svc);
    bool is_retry = interval <= base::Duration::zero() || wait < interval;
    armTickTimerLocked(key, *e, is_retry ? wait : interval, is_retry);
  } else {
    beginTickLocked(key, e, 0);
  }
}

void serviceScheduler::beginTickLocked(const std::string& key, const Entry& e, int64_t missed) {
  e->tickInFlight = true;
  e->pendingTick = false;
  e->pendingMissed = 0;
  if (e->tickTimer) e->tickTimer->Stop();
  e->tickTimer.reset();
  e->tickArm = ++nextArm_;
  spawn(ctx_, [this, key, e, missed](const base::Context& task_ctx) {
    onTickComplete(key, e, invokePhase(task_ctx, e, "tick", missed, {}, false));
  });
}

void serviceScheduler::onTickComplete(const std::string& key, const Entry& e, PhaseCall call) {
  std::lock_guard lock(mu_);
  if (!findLocked(key, e.get())) return;
  e->tickInFlight = false;
  if (e->draining || !active_ || closing_) return;
  if (e->healthAfterTick && !e->healthInFlight) {
    e->healthAfterTick = false;
    beginHealthLocked(key, e);
  }
  if (call == PhaseCall::Busy) {
    // The worker is busy with another call: the owed tick comes with the next interval,
    // not at once into the same busy worker.
    if (hasTicks(e->svc)) armTickTimerLocked(key, *e, services::serviceTickInterval(e->svc), false);
    return;
  }
  if (e->pendingTick) {
    if (call == PhaseCall::Refused) {
      // Begun again only when the window has room (or at the next interval, which
      // counts as a missed tick), never at once into a full window.
      base::Duration wait = windowOpensInLocked(e->svc.PluginID);
      base::Duration interval = services::serviceTickInterval(e->svc);
      bool is_retry = interval <= base::Duration::zero() || wait < interval;
      armTickTimerLocked(key, *e, is_retry ? std::max(wait, base::Duration(1)) : interval, is_retry);
      return;
    }
    int64_t owed = std::max<int64_t>(e->pendingMissed, 1);
    e->pendingTick = false;
    e->pendingMissed = 0;
    beginTickLocked(key, e, owed);
    return;
  }
  if (hasTicks(e->svc)) armTickTimerLocked(key, *e, services::serviceTickInterval(e->svc), false);
}

// ---- Health checks ----

void serviceScheduler::onHealthDue(const std::string& key, uint64_t arm) {
  std::lock_guard lock(mu_);
  Entry e = findLocked(key);
  if (!e || e->healthArm != arm || closing_) return;
  e->healthTimer.reset();
  if (!active_) {
    if (e->startupDone) armHealthTimerLocked(key, *e);
    return;
  }
  if (!e->startupDone) return;
  if (e->healthInFlight) {
    e->pendingHealth = true;
  } else if (e->pendingHealth) {
    armHealthTimerLocked(key, *e);
  } else {
    beginHealthLocked(key, e);
  }
}

void serviceScheduler::beginHealthLocked(const std::string& key, const Entry& e) {
  e->healthInFlight = true;
  e->pendingHealth = false;
  if (e->healthTimer) e->healthTimer->Stop();
  e->healthTimer.reset();
  e->healthArm = ++nextArm_;
  spawn(ctx_, [this, key, e](const base::Context& task_ctx) {
    onHealthComplete(key, e, invokePhase(task_ctx, e, "health", 0, {}, false));
  });
}

void serviceScheduler::onHealthComplete(const std::string& key, const Entry& e, PhaseCall call) {
  std::lock_guard lock(mu_);
  if (!findLocked(key, e.get())) return;
  e->healthInFlight = false;
  if (e->draining || !active_ || closing_) return;
  if (call == PhaseCall::Busy && e->tickInFlight) {
    // Made once more when the tick that holds the worker returns.
    e->healthAfterTick = true;
    return;
  }
  if (e->pendingHealth) {
    beginHealthLocked(key, e);
  } else if (!e->svc.HealthEntrypoint.empty()) {
    armHealthTimerLocked(key, *e);
  }
}

// ---- Drains, start and stop ----

void serviceScheduler::disableEntry(const base::Context& ctx, const std::string& key, std::string_view reason,
                                    bool disable_drain) {
  Entry e;
  {
    std::lock_guard lock(mu_);
    e = findLocked(key);
    if (!e) return;
    e->draining = true;
    stopTimersLocked(*e);
    entries_.erase(key);
  }
  if (!e->svc.ShutdownEntrypoint.empty()) invokePhase(ctx, e, "shutdown", 0, reason, disable_drain);
}

void serviceScheduler::start(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (active_ || closing_) return;
    active_ = true;
    ctx_ = ctx;
    serveStartedAt_ = clock_->Now();
  }
  Result<std::vector<services::ServiceContribution>> listed = services::ServiceContributionsEnabled(&parts_.registry);
  if (!listed) return;  // active with no entries: later enables still add theirs
  for (const services::ServiceContribution& svc : *listed) trackService(ctx, svc);
}

void serviceScheduler::stop(const base::Context& ctx) {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mu_);
    if (!active_) return;
    active_ = false;
    for (const auto& [key, e] : entries_) keys.push_back(key);
  }
  for (const std::string& key : keys) disableEntry(ctx, key, "serve.stop", false);
}

void serviceScheduler::pluginEnabled(const base::Context& ctx, std::string_view plugin_id) {
  {
    std::lock_guard lock(mu_);
    if (!active_) return;
  }
  Result<std::vector<services::ServiceContribution>> listed = services::ServiceContributionsEnabled(&parts_.registry);
  if (!listed) return;
  for (const services::ServiceContribution& svc : *listed) {
    if (svc.PluginID == plugin_id) trackService(ctx, svc);
  }
}

void serviceScheduler::pluginDisabled(const base::Context& ctx, std::string_view plugin_id, std::string_view reason) {
  const std::string prefix = services::serviceEntryKey(plugin_id, "");
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it) {
      keys.push_back(it->first);
    }
  }
  const std::string why = reason.empty() ? std::string("plugin.disable") : std::string(reason);
  for (const std::string& key : keys) disableEntry(ctx, key, why, true);
}

}  // namespace zar::plugins
