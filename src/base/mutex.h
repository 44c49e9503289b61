// A mutex and its guard the lock check understands: std::mutex and std::unique_lock
// carry no thread-safety attributes, so a function that needs a lock held could be
// called without it and nothing would say so. MutexLock is the unique_lock of Mutex:
// it may be let go of and taken again, moved out of the function that took it, and
// handed to a condition variable through native().
#pragma once

#include <mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace zar::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // The std::mutex underneath, for a std::unique_lock a condition variable waits on.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lk_(mu.native()) {}
  // Tries once; owns_lock tells whether it holds the lock. The check cannot follow a
  // guard that may or may not hold its lock, so code under it must not need the lock.
  MutexLock(Mutex& mu, std::try_to_lock_t) NO_THREAD_SAFETY_ANALYSIS : lk_(mu.native(), std::try_to_lock) {}
  MutexLock(MutexLock&& other) noexcept = default;
  MutexLock& operator=(MutexLock&& other) noexcept = default;
  ~MutexLock() RELEASE() {}

  void lock() ACQUIRE() { lk_.lock(); }
  void unlock() RELEASE() { lk_.unlock(); }
  bool owns_lock() const { return lk_.owns_lock(); }
  explicit operator bool() const { return lk_.owns_lock(); }

  // The std::unique_lock underneath, for std::condition_variable::wait, which lets go
  // of the lock and holds it again before it returns.
  std::unique_lock<std::mutex>& native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

}  // namespace zar::base
