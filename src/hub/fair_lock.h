// A mutual-exclusion lock handed over in the order it was asked for. Under load a plain
// mutex lets a newcomer overtake threads that have waited for long, and a request that
// waits its turn behind many others could starve until its client gives up; here each
// waiter waits at most for those queued before it. Meets BasicLockable, so it goes
// with std::lock_guard and std::unique_lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace zar::hub {

class FairLock {
 public:
  void lock() {
    std::unique_lock l(mu_);
    if (!held_ && queue_.empty()) {
      held_ = true;
      return;
    }
    Waiter me;
    queue_.push_back(&me);
    me.cv.wait(l, [&] { return me.turn; });
  }

  void unlock() {
    std::lock_guard l(mu_);
    if (queue_.empty()) {
      held_ = false;
      return;
    }
    // The lock passes straight to the oldest waiter; held_ stays set.
    Waiter* next = queue_.front();
    queue_.pop_front();
    next->turn = true;
    next->cv.notify_one();
  }

  // How many threads wait for the lock now.
  size_t Waiting() {
    std::lock_guard l(mu_);
    return queue_.size();
  }

 private:
  struct Waiter {
    std::condition_variable cv;
    bool turn = false;
  };
  std::mutex mu_;
  bool held_ = false;
  std::deque<Waiter*> queue_;
};

}  // namespace zar::hub
