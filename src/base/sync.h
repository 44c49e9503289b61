// Concurrency building blocks: a bounded FIFO queue with non-blocking and
// context-bounded operations, a wait group, a timer service running delayed and
// periodic tasks on one owned thread (all three thread-safe), and a loop spread over a
// few threads.
//
// Lock order: each object has one mutex of its own and never holds it while calling
// into a Context (registering or dropping an OnDone callback) or while running a user
// callback; Context callbacks take that mutex briefly to wake waiters. Hence no cycle
// with Context's locks, and timer callbacks may freely use the service and queues.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/context.h"

namespace zar::base {

inline const Sentinel ErrQueueClosed{"queue closed"};

// A FIFO of at most Capacity() items. After Close, sends fail and receivers drain
// what is left, then get nullopt.
template <class T>
class BoundedQueue {
 public:
  // capacity is at least 1.
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends v unless the queue is full or closed (then returns false); never blocks.
  // A refusal for want of room is counted for TakeMissed.
  bool TrySend(T v) {
    std::shared_ptr<const std::function<void()>> waker;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (items_.size() >= capacity_) {
        ++missed_;
        return false;
      }
      items_.push_back(std::move(v));
      waker = waker_;
    }
    not_empty_.notify_one();
    if (waker) (*waker)();
    return true;
  }

  // fn is called, without the queue's lock, after every item sent and on Close: so one
  // waiter can watch several queues at once (TryReceive on each, then wait for a call).
  // Items sent before it was set are not announced. fn must not block.
  void SetWaker(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    waker_ = std::make_shared<const std::function<void()>>(std::move(fn));
  }

  // Appends v, waiting for room; fails with ErrQueueClosed or the context's error.
  Status Send(const Context& ctx, T v) {
    DoneRegistration reg;  // declared before the lock: dropped only after it is released
    bool ended = false;
    std::unique_lock lock(mu_);
    if (!waitLocked(lock, not_full_, ctx, reg, ended, [&] { return closed_ || items_.size() < capacity_; })) {
      lock.unlock();
      return contextError(ctx);
    }
    if (closed_) return Fail(ErrQueueClosed);
    items_.push_back(std::move(v));
    auto waker = waker_;
    lock.unlock();
    not_empty_.notify_one();
    if (waker) (*waker)();
    return {};
  }

  // The oldest item, waiting for one; nullopt once closed and drained, or when ctx ends.
  std::optional<T> Receive(const Context& ctx) {
    DoneRegistration reg;
    bool ended = false;
    std::unique_lock lock(mu_);
    if (!waitLocked(lock, not_empty_, ctx, reg, ended, [&] { return closed_ || !items_.empty(); })) {
      return std::nullopt;
    }
    return popLocked(lock);
  }

  // The oldest item if there is one; never blocks.
  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return popLocked(lock);
  }

  // Refuses further sends and wakes every waiter. Idempotent.
  void Close() {
    std::shared_ptr<const std::function<void()>> waker;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      waker = waker_;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    if (waker) (*waker)();
  }

  // True once Close was called.
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Items waiting now.
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }
  // Items TrySend refused because the queue was full, since the last call; the count
  // starts again at zero. A reader that sees a non-zero count knows it lost items that
  // came after everything it has received so far.
  uint64_t TakeMissed() {
    std::lock_guard lock(mu_);
    return std::exchange(missed_, 0);
  }

 private:
  // Waits on cv until ready(); false when ctx ended first. lock is held on entry and
  // exit. The context is woken through an OnDone callback that sets `ended` under
  // mu_, so no wake-up is lost, and the deadline is also waited for directly.
  template <class Ready>
  bool waitLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const Context& ctx,
                  DoneRegistration& reg, bool& ended, Ready ready) {
    if (ready()) return true;
    const auto deadline = ctx.Deadline();
    lock.unlock();
    // Registered without mu_ held: OnDone may run the callback right away.
    reg = ctx.OnDone([this, &cv, &ended] {
      {
        std::lock_guard guard(mu_);
        ended = true;
      }
      cv.notify_all();
    });
    lock.lock();
    while (!ready()) {
      if (ended || (deadline && Context::Clock::now() >= *deadline)) return false;
      if (deadline) {
        cv.wait_until(lock, *deadline);
      } else {
        cv.wait(lock);
      }
    }
    return true;
  }

  std::optional<T> popLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return v;
  }

  static Status contextError(const Context& ctx) {
    Status st = ctx.Err();
    if (st) return Fail(ErrDeadlineExceeded);  // only a passed deadline ends a wait without an Err
    return st;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  // Guarded by mu_. items_.size() <= capacity_.
  std::deque<T> items_;
  bool closed_ = false;
  uint64_t missed_ = 0;  // guarded by mu_
  std::shared_ptr<const std::function<void()>> waker_;  // guarded by mu_
};

// Counts outstanding work: Add before starting, Done when finished, Wait for zero.
class WaitGroup {
 public:
  // Adds n (which may be negative) to the counter. Going below zero is a programming
  // error and aborts the process, as it would leave waiters meaningless.
  void Add(int64_t n = 1);
  // Add(-1).
  void Done();
  // Blocks until the counter is zero.
  void Wait();
  // Blocks until the counter is zero or ctx ends (then returns ctx's error).
  Status WaitFor(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;  // guarded by mu_, never negative
};

namespace internal {
struct TimerCore;
}  // namespace internal

// Names one task of a TimerService. Copies name the same task; destroying a handle
// does not cancel it.
class TimerHandle {
 public:
  TimerHandle() = default;
  // After Cancel returns the task is not running and never runs again, except when
  // called from inside the task's own callback: that run completes normally (later
  // runs are still prevented). Safe from any thread, idempotent, fine after Stop.
  void Cancel();

 private:
  friend class TimerService;
  TimerHandle(std::shared_ptr<internal::TimerCore> core, uint64_t id) : core_(std::move(core)), id_(id) {}
  std::shared_ptr<internal::TimerCore> core_;
  uint64_t id_ = 0;
};

// Runs tasks on its own thread, one at a time, in order of due time. A slow task
// delays the others; a periodic task that falls behind skips the ticks it missed.
class TimerService {
 public:
  using Clock = std::chrono::steady_clock;

  TimerService();
  // Stop().
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs fn once, delay from now.
  TimerHandle After(Clock::duration delay, std::function<void()> fn);
  // Runs fn every period (at least 1 ms), the first time one period from now.
  TimerHandle Every(Clock::duration period, std::function<void()> fn);
  // Drops every pending task, waits for a running one and joins the thread. Later
  // After/Every calls return handles whose task never runs. Called from a task it
  // stops the service without waiting; the destructor must not run in a task.
  void Stop();

 private:
  TimerHandle schedule(Clock::duration delay, Clock::duration period, std::function<void()> fn);

  std::shared_ptr<internal::TimerCore> core_;
  std::jthread thread_;  // last: runs over core_
};

// Calls each(i) once for every i below count, on at most most_threads threads (fewer
// when count or the machine's processors are fewer), and returns when all are done.
// With one thread to use, the calls run in order on the calling thread.
void ForEachOnThreads(size_t count, size_t most_threads, const std::function<void(size_t)>& each);

}  // namespace zar::base
