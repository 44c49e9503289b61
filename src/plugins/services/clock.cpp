#include "plugins/services/clock.h"

#include <atomic>

#include "base/sync.h"

namespace zar::plugins::services {
namespace {

class flagTimer final : public ServiceTimer {
 public:
  explicit flagTimer(std::shared_ptr<std::atomic<bool>> stopped) : stopped_(std::move(stopped)) {}
  // The task stays queued in the timer service until its time and then does nothing:
  // cancelling it there would wait for it when it is firing, and a firing timer takes
  // the scheduler's lock that the caller of Stop may hold.
  void Stop() override { stopped_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> stopped_;
};

class systemClock final : public ServiceClock {
 public:
  base::Time Now() override { return base::Time::Now(); }
  std::unique_ptr<ServiceTimer> After(base::Duration delay, std::function<void()> fn) override {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    if (delay < base::Duration::zero()) delay = base::Duration::zero();
    timers_.After(std::chrono::duration_cast<base::TimerService::Clock::duration>(delay),
                  [stopped, fn = std::move(fn)] {
                    if (!stopped->load()) fn();
                  });
    return std::make_unique<flagTimer>(std::move(stopped));
  }

 private:
  base::TimerService timers_;
};

}  // namespace

std::shared_ptr<ServiceClock> SystemServiceClock() { return std::make_shared<systemClock>(); }

}  // namespace zar::plugins::services
