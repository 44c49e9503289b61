// Published: one immutable value, replaced now and then by a writer, read on every
// request by many threads. std::atomic<std::shared_ptr> serves it correctly, but
// libstdc++ takes a lock bit in the pointer's own word for every load, so threads
// that read it at once spin on one cache line. Here a reader checks the value's
// generation (a plain load of a word only a writer changes) against a copy its
// thread keeps, and takes a lock only after a change.
//
// A thread keeps its copy of the last value it read until it next reads after a
// change (or ends), so a replaced value may live on in threads that read it last:
// publish values that own nothing but memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace zar::base {

namespace published_internal {
// A number no other Published of the process has had.
uint64_t NewID();
// The calling thread's copy of the value of id, if it was read at gen.
bool Kept(uint64_t id, uint64_t gen, std::shared_ptr<const void>* out);
// Keeps v, read at gen, as the calling thread's copy for id.
void Keep(uint64_t id, uint64_t gen, std::shared_ptr<const void> v);
}  // namespace published_internal

template <class T>
class Published {
 public:
  Published() = default;
  explicit Published(std::shared_ptr<const T> v) : value_(std::move(v)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // The value now; what a store that happened before this load stored, or a later one.
  std::shared_ptr<const T> load() const {
    const uint64_t gen = gen_.load(std::memory_order_acquire);
    std::shared_ptr<const void> kept;
    if (published_internal::Kept(id_, gen, &kept)) return std::static_pointer_cast<const T>(kept);
    std::shared_ptr<const T> v;
    uint64_t at;
    {
      std::lock_guard lock(mu_);
      v = value_;
      at = gen_.load(std::memory_order_relaxed);
    }
    published_internal::Keep(id_, at, v);
    return v;
  }

  void store(std::shared_ptr<const T> v) {
    std::shared_ptr<const T> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(value_, std::move(v));
      gen_.fetch_add(1, std::memory_order_release);
    }
    // The value replaced is freed here, outside the lock, unless a reader still holds it.
  }

 private:
  const uint64_t id_ = published_internal::NewID();
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;  // guarded by mu_
  // Moves at every store, under mu_; read without it. Alone on its cache line, which
  // only a store writes.
  alignas(64) std::atomic<uint64_t> gen_{0};
};

}  // namespace zar::base
