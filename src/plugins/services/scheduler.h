// The service scheduler of one host: while the server runs it makes one start-up call
// for every enabled service, tick calls at the service's interval, health calls every
// 300 s and a shutdown call when the service is drained (the server stops or the
// plugin is disabled). A timer is armed only when a call has returned, so ticks and
// health checks never pile up; every start-up, tick and health call of a plugin counts
// in its rate window of 120 calls in 60 s, and a refused tick is owed to the next one
// as a missed tick. Nothing is kept on disk.
//
// Lock order: the scheduler's mu is a leaf towards the host: it is never held with
// the host lock, never while a guest is called or the enabled services are listed. The
// tasks' lock tasksMu comes after mu. The host outlives its scheduler; the
// scheduler's destruction stops its timers, cancels its running calls and joins them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/timefmt.h"
#include "plugins/host/services_host.h"
#include "plugins/services/call.h"
#include "plugins/services/clock.h"
#include "plugins/services/contributions.h"

namespace zar::plugins {

namespace services {
inline constexpr int kRateWindowInvocations = 120;
inline constexpr base::Duration kRateWindow = std::chrono::seconds(60);
inline constexpr base::Duration kHealthInterval = std::chrono::seconds(300);

// The entry key of a service: the plugin id, a zero byte and the service id.
std::string serviceEntryKey(std::string_view plugin_id, std::string_view service_id);
// The service's tick interval; zero (no ticks) unless its interval is above 0.
base::Duration serviceTickInterval(const ServiceContribution& service);
}  // namespace services

// One tracked service.
struct serviceScheduleEntry {
  services::ServiceContribution svc;  // as listed when the entry was made
  base::Time enabledAt;
  bool startupDone = false;
  bool draining = false;
  bool tickInFlight = false;
  bool pendingTick = false;  // owed: due while a tick ran, or refused by the rate window
  int64_t pendingMissed = 0;
  bool healthInFlight = false;
  bool pendingHealth = false;
  // A health call refused because the worker was busy with a tick: made once more
  // when that tick returns.
  bool healthAfterTick = false;
  std::unique_ptr<services::ServiceTimer> tickTimer;
  std::unique_ptr<services::ServiceTimer> healthTimer;
  // The arming a firing timer belongs to: a timer stopped too late to hold it back
  // finds another number and does nothing.
  uint64_t tickArm = 0;
  uint64_t healthArm = 0;
};

class serviceScheduler {
 public:
  // parts are the host's, which outlives its scheduler.
  serviceScheduler(services::ServiceParts parts, std::shared_ptr<services::ServiceClock> clock);
  ~serviceScheduler();
  serviceScheduler(const serviceScheduler&) = delete;
  serviceScheduler& operator=(const serviceScheduler&) = delete;

  // Becomes active with ctx (every tick and health call runs under it) and tracks the
  // enabled services; a second start while active does nothing.
  void start(const base::Context& ctx);
  // Becomes inactive and drains every entry with "serve.stop", one after another under
  // ctx; returns when every shutdown call has returned or failed.
  void stop(const base::Context& ctx);
  // Tracks the plugin's enabled services not tracked yet, when active.
  void pluginEnabled(const base::Context& ctx, std::string_view plugin_id);
  // Drains the plugin's entries with reason ("plugin.disable" when empty).
  void pluginDisabled(const base::Context& ctx, std::string_view plugin_id, std::string_view reason);

  // The plugin's rate window: true, and the call recorded, when fewer than 120 calls
  // fall within the last 60 s. Takes mu.
  bool reserveInvoke(std::string_view plugin_id);

  // What tests look at. Take mu.
  bool isActive() const;
  std::vector<std::string> trackedKeys() const;
  // The services whose health call waits for the running tick to return.
  std::vector<std::string> healthAfterTickKeys() const;

 private:
  using Entry = std::shared_ptr<serviceScheduleEntry>;

  // Each expects mu held.
  Entry findLocked(const std::string& key, const serviceScheduleEntry* same = nullptr) const;
  void armTickTimerLocked(const std::string& key, serviceScheduleEntry& e, base::Duration delay, bool retry);
  void armHealthTimerLocked(const std::string& key, serviceScheduleEntry& e);
  void stopTimersLocked(serviceScheduleEntry& e);
  void oweTickLocked(serviceScheduleEntry& e);
  void beginTickLocked(const std::string& key, const Entry& e, int64_t missed);
  void beginHealthLocked(const std::string& key, const Entry& e);
  bool windowAdmitsLocked(const std::string& plugin_id);
  // How long until the plugin's window admits one more call.
  base::Duration windowOpensInLocked(const std::string& plugin_id);
  // Keeps only the calls of the last 60 s.
  std::vector<base::Time>& prunedWindowLocked(const std::string& plugin_id);

  void trackService(const base::Context& ctx, const services::ServiceContribution& svc);
  void runStartup(const base::Context& ctx, const std::string& key);
  // What became of a phase's call: refused by the rate window, refused because the
  // release's worker was busy with another call, or made (its result is not used).
  enum class PhaseCall { Refused, Busy, Made };
  void onTickDue(const std::string& key, uint64_t arm, bool retry);
  void onTickComplete(const std::string& key, const Entry& e, PhaseCall call);
  void onHealthDue(const std::string& key, uint64_t arm);
  void onHealthComplete(const std::string& key, const Entry& e, PhaseCall call);
  void disableEntry(const base::Context& ctx, const std::string& key, std::string_view reason, bool disable_drain);
  // The phase's call for the entry; a tick refused either way is owed.
  PhaseCall invokePhase(const base::Context& ctx, const Entry& e, std::string_view phase, int64_t missed,
                        std::string_view reason, bool disable_drain);
  // Runs work on a new task whose context ends with ctx or with the scheduler.
  void spawn(const base::Context& ctx, std::function<void(const base::Context&)> work);

  services::ServiceParts parts_;
  std::shared_ptr<services::ServiceClock> clock_;

  mutable std::mutex mu_;  // over everything below and every entry
  bool active_ = false;
  bool closing_ = false;  // set by the destructor: nothing is armed or started again
  base::Time serveStartedAt_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::vector<base::Time>> invokeTimes_;  // oldest first
  base::Context ctx_;
  uint64_t nextArm_ = 0;

  struct task {
    std::jthread thread;
    base::CancelFunc cancel;
  };
  std::mutex tasksMu_;  // over the tasks
  std::map<uint64_t, task> tasks_;
  std::vector<uint64_t> finishedTasks_;
  uint64_t nextTask_ = 0;
};

namespace services {

// The host's scheduler, made on first use with clock (the system clock when null); a
// clock given once the scheduler exists is not used. Takes the host lock briefly.
std::shared_ptr<serviceScheduler> ensureServiceScheduler(ServicesHost& host,
                                                         std::shared_ptr<ServiceClock> clock = nullptr);

// The four operations of the host's scheduler; each does nothing without a host, and
// none may be called with the host lock held.
void StartServiceScheduler(ServicesHost* host, const base::Context& ctx);
void StopServiceScheduler(ServicesHost* host, const base::Context& ctx);
void OnServiceSchedulerPluginEnabled(ServicesHost* host, const base::Context& ctx, std::string_view plugin_id);
void OnServiceSchedulerPluginDisabled(ServicesHost* host, const base::Context& ctx, std::string_view plugin_id,
                                      std::string_view reason);

// Points the host's scheduler seams (a plugin enabled or disabled, the host's shutdown)
// at the scheduler, over the hooks installed before. The serve run starts and stops the
// scheduler itself (StartServiceScheduler, StopServiceScheduler). The host is held
// weakly, so it can still be freed.
void InstallServiceScheduler(const std::shared_ptr<ServicesHost>& host,
                             std::shared_ptr<ServiceClock> clock = nullptr);

}  // namespace services
}  // namespace zar::plugins
