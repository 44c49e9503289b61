// The clock and one-shot timers of the service scheduler: the wall clock with timers on
// a timer service of its own in the product, a clock that moves only when told in tests.
#pragma once

#include <functional>
#include <memory>

#include "base/timefmt.h"

namespace zar::plugins::services {

class ServiceTimer {
 public:
  virtual ~ServiceTimer() = default;
  // The timer will not fire after this returns, unless it is firing now. Never waits
  // for a firing timer, so it may be called with the scheduler's lock held.
  virtual void Stop() = 0;
};

class ServiceClock {
 public:
  virtual ~ServiceClock() = default;
  virtual base::Time Now() = 0;
  // Runs fn once, delay from now (at once for a delay of zero or less), on a thread of
  // the clock. fn must not wait long: it may delay the clock's other timers.
  virtual std::unique_ptr<ServiceTimer> After(base::Duration delay, std::function<void()> fn) = 0;
};

// The wall clock in UTC, its timers on a base::TimerService owned by the clock; the
// clock's destruction waits for a firing timer and drops the pending ones.
std::shared_ptr<ServiceClock> SystemServiceClock();

}  // namespace zar::plugins::services
