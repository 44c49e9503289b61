// A clock for the pool tests that moves only when the test advances it. Due tasks run
// on the advancing thread, in due order. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "jobs/pool.h"

namespace zar::jobs::testing {

class FakeClock final : public Clock {
 public:
  using Duration = Clock::Duration;

  std::unique_ptr<Timer> After(Duration d, std::function<void()> fn) override { return add(d, Duration{0}, fn); }
  std::unique_ptr<Timer> Every(Duration d, std::function<void()> fn) override { return add(d, d, fn); }

  // Moves time forward by d, running every task that falls due on the way.
  void Advance(Duration d) {
    std::unique_lock lk(mu_);
    const Duration target = now_ + d;
    for (;;) {
      auto next = tasks_.end();
      for (auto it = tasks_.begin(); it != tasks_.end(); ++it)
        if (it->second.due <= target && (next == tasks_.end() || it->second.due < next->second.due)) next = it;
      if (next == tasks_.end()) break;
      now_ = next->second.due;
      std::function<void()> fn = next->second.fn;
      running_ = next->first;
      runner_ = std::this_thread::get_id();
      if (next->second.period > Duration{0}) {
        next->second.due += next->second.period;
      } else {
        tasks_.erase(next);
      }
      lk.unlock();
      fn();
      lk.lock();
      running_ = 0;
      cv_.notify_all();
    }
    now_ = target;
  }

  // Waits (in real time, at most 10 s) until n tasks armed with delay d are pending.
  bool WaitArmed(Duration d, size_t n = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return armedLocked(d) >= n; });
  }
  size_t Armed(Duration d) {
    std::lock_guard lk(mu_);
    return armedLocked(d);
  }

 private:
  struct task {
    Duration due, period, delay;
    std::function<void()> fn;
  };
  class timer final : public Timer {
   public:
    timer(FakeClock* c, uint64_t id) : c_(c), id_(id) {}
    void Cancel() override { c_->cancel(id_); }

   private:
    FakeClock* c_;
    uint64_t id_;
  };

  std::unique_ptr<Timer> add(Duration d, Duration period, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    uint64_t id = next_++;
    tasks_[id] = task{now_ + d, period, d, std::move(fn)};
    cv_.notify_all();
    return std::make_unique<timer>(this, id);
  }
  void cancel(uint64_t id) {
    std::unique_lock lk(mu_);
    tasks_.erase(id);
    if (runner_ != std::this_thread::get_id()) cv_.wait(lk, [&] { return running_ != id; });
  }
  size_t armedLocked(Duration d) const {
    size_t n = 0;
    for (const auto& [id, t] : tasks_) n += t.delay == d;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Duration now_{0};
  std::map<uint64_t, task> tasks_;
  uint64_t next_ = 1;
  uint64_t running_ = 0;  // the task running now, 0 for none
  std::thread::id runner_;
};

}  // namespace zar::jobs::testing
