// Context carries cancellation, a deadline and request-scoped values across calls,
// as Go's context package does: every bounded blocking call takes one. A Context is
// a cheap value (two shared pointers); copies share state. All operations are
// thread-safe. Deadlines are kept on the steady clock; one shared background thread
// (started on first use, joined at exit) ends contexts whose deadline passes, so
// OnDone callbacks fire on time; Done()/Err() also check the deadline themselves.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <typeinfo>

#include "base/error.h"

namespace zar::base {

inline const Sentinel ErrCanceled{"context canceled"};
inline const Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

// A key for WithValue, compared by address: `inline const ContextKey kUserKey{"user"};`.
class ContextKey {
 public:
  constexpr explicit ContextKey(const char* name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  constexpr const char* Name() const { return name_; }

 private:
  const char* name_;
};

namespace internal {
struct CancelNode;
struct ValueNode;
}  // namespace internal

// Keeps an OnDone callback registered; destroying (or Reset) unregisters it and, if
// the callback is running on another thread at that moment, waits for it to return.
// Destroying it from inside its own callback does not wait.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&& o) noexcept;
  DoneRegistration& operator=(DoneRegistration&& o) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();

  // Unregisters now (see the class comment); afterwards the callback will not start.
  void Reset();

 private:
  friend class Context;
  DoneRegistration(std::weak_ptr<internal::CancelNode> node, uint64_t id) : node_(std::move(node)), id_(id) {}
  std::weak_ptr<internal::CancelNode> node_;
  uint64_t id_ = 0;  // 0: nothing registered
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never done, no deadline, no values. Also what a default Context is.
  static Context Background();
  Context() = default;

  // True once cancelled, or once the deadline has passed.
  bool Done() const;
  // Ok while not done; else ErrCanceled or ErrDeadlineExceeded (the parent's reason
  // when the parent ended first).
  Status Err() const;
  // The time by which this context ends on its own, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or d has passed; returns Done().
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context is done or tp has passed; returns Done().
  bool WaitUntil(Clock::time_point tp) const;

  // Runs fn once when the context ends: on the thread that cancels it (or the shared
  // deadline thread), or right here if it already ended. fn should be short and must
  // not block on anything that waits for this context. A context that can never end
  // (Background, WithoutCancel) keeps nothing and returns an empty registration.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  // The value stored under key by WithValue here or in an ancestor, if it has type T.
  template <class T>
  const T* Value(const ContextKey& key) const {
    const std::type_info* type = nullptr;
    const void* v = findValue(key, &type);
    return v && *type == typeid(T) ? static_cast<const T*>(v) : nullptr;
  }

 private:
  friend struct ContextFactory;
  Context(std::shared_ptr<const internal::ValueNode> values, std::shared_ptr<internal::CancelNode> node)
      : values_(std::move(values)), node_(std::move(node)) {}
  const void* findValue(const ContextKey& key, const std::type_info** type) const;

  // Either may be null: no values / never ends.
  std::shared_ptr<const internal::ValueNode> values_;
  std::shared_ptr<internal::CancelNode> node_;
};

// Ends the context it came with (and its descendants) with ErrCanceled; calling it
// again, or after the context already ended, does nothing. Safe from any thread.
using CancelFunc = std::function<void()>;

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

// A child that ends when cancel is called or when parent ends.
CancelableContext WithCancel(const Context& parent);
// True when c, as WithCancel made it, is as good as new: not ended, nothing waiting
// for its end, no child, and no handle on it anywhere but c itself (no copy of its
// Context, of a context derived from it, or of its CancelFunc). Handing it out again
// then cannot be told apart from making a fresh one of the same parent. A caller
// that gives contexts to one short task after another keeps such a one for the next
// and cancels it otherwise.
bool AsGoodAsNew(const CancelableContext& c);

// A child that also ends at tp (or the parent's deadline, if earlier).
CancelableContext WithDeadline(const Context& parent, Context::Clock::time_point tp);
// The same with a wall-clock time, converted to the steady clock now.
CancelableContext WithDeadline(const Context& parent, std::chrono::system_clock::time_point tp);
// A child that ends after d (or at the parent's deadline, if earlier).
CancelableContext WithTimeout(const Context& parent, Context::Clock::duration d);
// A child with the parent's values and no cancellation: it never ends.
Context WithoutCancel(const Context& parent);

// A child that also carries value under key, which shadows any ancestor's.
Context WithValueErased(const Context& parent, const ContextKey& key, std::shared_ptr<const void> value,
                        const std::type_info& type);
// A child that also carries value under key, found again with ctx.Value<T>(key).
template <class T>
Context WithValue(const Context& parent, const ContextKey& key, T value) {
  using V = std::decay_t<T>;
  return WithValueErased(parent, key, std::make_shared<const V>(std::move(value)), typeid(V));
}

}  // namespace zar::base
