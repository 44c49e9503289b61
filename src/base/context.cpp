#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zar::base {

using Clock = Context::Clock;

namespace internal {

struct ValueNode {
  std::shared_ptr<const ValueNode> parent;
  const ContextKey* key;
  std::shared_ptr<const void> value;
  const std::type_info* type;
};

// The shared state of one cancellable context. Lock order: a node's mu is never held
// while another node's mu or the deadline thread's mutex is taken; Cancel collects
// what it needs under mu and does the rest after releasing it.
struct CancelNode {
  ~CancelNode();
  void Cancel(const Error& reason);
  void RemoveChild(uint64_t id);
  void RunCallbacks();

  // Set before the node is shared, then read-only.
  std::shared_ptr<CancelNode> parent;
  uint64_t id_in_parent = 0;  // 0: not linked to the parent
  std::optional<Clock::time_point> deadline;
  uint64_t timer_id = 0;  // 0: no entry in the deadline thread

  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable cv;  // done changed, or a callback finished
  // Guarded by mu. err is set exactly once, together with done.
  std::optional<Error> err;
  std::map<uint64_t, std::weak_ptr<CancelNode>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  uint64_t running_callback = 0;
  std::thread::id running_thread;
};

}  // namespace internal

using internal::CancelNode;

namespace {

// True once the deadline thread has been destroyed at exit; contexts then rely on
// their lazy deadline checks alone. Trivially destructible, so valid to the very end.
std::atomic<bool> g_deadline_thread_gone{false};
std::atomic<uint64_t> g_next_timer_id{1};

// The one thread that ends contexts when their deadline passes, so that OnDone
// callbacks and waiters on other primitives wake on time. Timers are removed when
// their context ends or dies, so the map holds only live deadlines.
class DeadlineThread {
 public:
  // The instance, started on first use; null during and after its destruction at exit.
  static DeadlineThread* Get() {
    if (g_deadline_thread_gone.load(std::memory_order_acquire)) return nullptr;
    static DeadlineThread instance;
    return &instance;
  }

  void Add(Clock::time_point when, uint64_t id, std::weak_ptr<CancelNode> node) {
    bool earliest;
    {
      std::lock_guard lock(mu_);
      auto it = timers_.emplace(std::make_pair(when, id), std::move(node)).first;
      earliest = it == timers_.begin();
    }
    if (earliest) cv_.notify_one();
  }

  void Remove(Clock::time_point when, uint64_t id) {
    std::lock_guard lock(mu_);
    timers_.erase(std::make_pair(when, id));
  }

  ~DeadlineThread() {
    g_deadline_thread_gone.store(true, std::memory_order_release);
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  DeadlineThread() : thread_([this] { run(); }) {}

  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin()->first.first;
      if (Clock::now() < first) {
        cv_.wait_until(lock, first);
        continue;
      }
      std::vector<std::weak_ptr<CancelNode>> due;
      const auto now = Clock::now();
      while (!timers_.empty() && timers_.begin()->first.first <= now) {
        due.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
      // Cancelling runs callbacks and may drop the last reference to a node, whose
      // destructor calls Remove: both need mu_ free.
      lock.unlock();
      for (auto& w : due) {
        if (auto node = w.lock()) node->Cancel(ErrDeadlineExceeded);
      }
      due.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<CancelNode>> timers_;
  std::thread thread_;  // last: starts once the members above exist
};

// Durations past this are treated as "never" so that now + d cannot overflow.
constexpr Clock::duration kForever = std::chrono::hours(24 * 365 * 100);

Clock::time_point addClamped(Clock::time_point base, Clock::duration d) {
  return base + std::min(d, kForever);
}

}  // namespace

namespace internal {

CancelNode::~CancelNode() {
  if (parent && id_in_parent != 0) parent->RemoveChild(id_in_parent);
  if (timer_id != 0 && !done.load(std::memory_order_acquire)) {
    if (auto* t = DeadlineThread::Get()) t->Remove(*deadline, timer_id);
  }
}

void CancelNode::RemoveChild(uint64_t id) {
  std::lock_guard lock(mu);
  children.erase(id);
}

void CancelNode::Cancel(const Error& reason) {
  std::vector<std::shared_ptr<CancelNode>> kids;
  {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_relaxed)) return;
    err = reason;
    done.store(true, std::memory_order_release);
    for (auto& [id, weak] : children) {
      if (auto kid = weak.lock()) kids.push_back(std::move(kid));
    }
    children.clear();
  }
  cv.notify_all();
  if (timer_id != 0) {
    if (auto* t = DeadlineThread::Get()) t->Remove(*deadline, timer_id);
  }
  if (parent && id_in_parent != 0) parent->RemoveChild(id_in_parent);
  for (auto& kid : kids) kid->Cancel(reason);
  RunCallbacks();
}

void CancelNode::RunCallbacks() {
  std::unique_lock lock(mu);
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    running_callback = it->first;
    running_thread = std::this_thread::get_id();
    std::function<void()> fn = std::move(it->second);
    callbacks.erase(it);
    lock.unlock();
    fn();
    // Whatever fn captured is released before the lock is taken again, since its
    // destructors may well unregister from this very context.
    fn = nullptr;
    lock.lock();
    running_callback = 0;
    cv.notify_all();
  }
}

}  // namespace internal

struct ContextFactory {
  static Context Make(std::shared_ptr<const internal::ValueNode> values, std::shared_ptr<CancelNode> node) {
    return Context(std::move(values), std::move(node));
  }
  static const std::shared_ptr<CancelNode>& Node(const Context& c) { return c.node_; }
  static const std::shared_ptr<const internal::ValueNode>& Values(const Context& c) { return c.values_; }
};

DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept
    : node_(std::move(o.node_)), id_(std::exchange(o.id_, 0)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    node_ = std::move(o.node_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Reset(); }

void DoneRegistration::Reset() {
  const uint64_t id = std::exchange(id_, 0);
  auto node = std::exchange(node_, {}).lock();
  if (id == 0 || !node) return;
  std::unique_lock lock(node->mu);
  if (node->callbacks.erase(id) != 0) return;
  const auto self = std::this_thread::get_id();
  node->cv.wait(lock, [&] { return node->running_callback != id || node->running_thread == self; });
}

Context Context::Background() { return Context(); }

bool Context::Done() const {
  if (!node_) return false;
  if (node_->done.load(std::memory_order_acquire)) return true;
  if (node_->deadline && Clock::now() >= *node_->deadline) {
    node_->Cancel(ErrDeadlineExceeded);
    return true;
  }
  return false;
}

Status Context::Err() const {
  if (!Done()) return {};
  std::lock_guard lock(node_->mu);
  return std::unexpected(*node_->err);
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!node_) return std::nullopt;
  return node_->deadline;
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(addClamped(Clock::now(), d)); }

bool Context::WaitUntil(Clock::time_point tp) const {
  if (!node_) {
    std::this_thread::sleep_until(tp);
    return false;
  }
  CancelNode& n = *node_;
  // Waking at the deadline ourselves keeps waits exact even without the deadline thread.
  const Clock::time_point until = n.deadline && *n.deadline < tp ? *n.deadline : tp;
  {
    std::unique_lock lock(n.mu);
    n.cv.wait_until(lock, until, [&] { return n.done.load(std::memory_order_relaxed); });
  }
  return Done();
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  if (!node_ || !fn) return {};
  Done();  // a passed deadline ends the context now rather than at the next tick
  {
    std::lock_guard lock(node_->mu);
    if (!node_->done.load(std::memory_order_relaxed)) {
      const uint64_t id = node_->next_id++;
      node_->callbacks.emplace(id, std::move(fn));
      return DoneRegistration(node_, id);
    }
  }
  fn();
  return {};
}

const void* Context::findValue(const ContextKey& key, const std::type_info** type) const {
  for (const internal::ValueNode* v = values_.get(); v; v = v->parent.get()) {
    if (v->key == &key) {
      *type = v->type;
      return v->value.get();
    }
  }
  return nullptr;
}

namespace {

// A new node under parent (which may be null), linked so that the parent's end
// reaches it. deadline is the child's own, already known to be the earlier one.
std::shared_ptr<CancelNode> newNode(const std::shared_ptr<CancelNode>& parent,
                                    std::optional<Clock::time_point> deadline, uint64_t timer_id = 0) {
  auto node = std::make_shared<CancelNode>();
  node->deadline = deadline;
  node->timer_id = timer_id;
  if (!parent) return node;
  node->parent = parent;
  std::optional<Error> parent_err;
  {
    std::lock_guard lock(parent->mu);
    if (parent->done.load(std::memory_order_relaxed)) {
      parent_err = parent->err;
    } else {
      node->id_in_parent = parent->next_id++;
      parent->children.emplace(node->id_in_parent, node);
    }
  }
  if (parent_err) node->Cancel(*parent_err);
  return node;
}

CancelFunc cancelFor(const std::shared_ptr<CancelNode>& node) {
  return [node] { node->Cancel(ErrCanceled); };
}

}  // namespace

CancelableContext WithCancel(const Context& parent) {
  Context p = parent;
  p.Done();  // settle a passed deadline before linking
  const auto& pnode = ContextFactory::Node(p);
  auto node = newNode(pnode, pnode ? pnode->deadline : std::nullopt);
  return {ContextFactory::Make(ContextFactory::Values(p), node), cancelFor(node)};
}

bool AsGoodAsNew(const CancelableContext& c) {
  const auto& node = ContextFactory::Node(c.ctx);
  // One reference is c.ctx's, the other its CancelFunc's; any further one is a
  // handle someone else holds. Whoever let go of one last (a canceller included)
  // did so with a release, which the fence makes everything before it seen here.
  if (!node || node.use_count() != 2) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  if (node->done.load(std::memory_order_acquire) || node->deadline) return false;
  std::lock_guard lock(node->mu);
  return node->callbacks.empty() && node->children.empty();
}

CancelableContext WithDeadline(const Context& parent, Clock::time_point tp) {
  if (auto pd = parent.Deadline(); pd && *pd <= tp) return WithCancel(parent);
  parent.Done();
  const auto& pnode = ContextFactory::Node(parent);
  if (Clock::now() >= tp) {
    auto node = newNode(pnode, tp);
    node->Cancel(ErrDeadlineExceeded);
    return {ContextFactory::Make(ContextFactory::Values(parent), node), cancelFor(node)};
  }
  DeadlineThread* timers = DeadlineThread::Get();
  // The timer id is fixed before the node is shared: a concurrent Cancel reads it.
  auto node = newNode(pnode, tp, timers ? g_next_timer_id.fetch_add(1, std::memory_order_relaxed) : 0);
  if (timers) {
    timers->Add(tp, node->timer_id, node);
    // Ended meanwhile (its parent was cancelled): its Remove may have come first.
    if (node->done.load(std::memory_order_acquire)) timers->Remove(tp, node->timer_id);
  }
  return {ContextFactory::Make(ContextFactory::Values(parent), node), cancelFor(node)};
}

CancelableContext WithDeadline(const Context& parent, std::chrono::system_clock::time_point tp) {
  const auto wall_now = std::chrono::system_clock::now();
  const auto steady_now = Clock::now();
  if (tp <= wall_now) return WithDeadline(parent, steady_now);
  return WithDeadline(parent, addClamped(steady_now, std::chrono::duration_cast<Clock::duration>(tp - wall_now)));
}

CancelableContext WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, addClamped(Clock::now(), d));
}

Context WithoutCancel(const Context& parent) { return ContextFactory::Make(ContextFactory::Values(parent), nullptr); }

Context WithValueErased(const Context& parent, const ContextKey& key, std::shared_ptr<const void> value,
                        const std::type_info& type) {
  auto v = std::make_shared<const internal::ValueNode>(
      internal::ValueNode{ContextFactory::Values(parent), &key, std::move(value), &type});
  return ContextFactory::Make(std::move(v), ContextFactory::Node(parent));
}

}  // namespace zar::base
