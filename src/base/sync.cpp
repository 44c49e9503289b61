#include "base/sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zar::base {

void WaitGroup::Add(int64_t n) {
  bool zero;
  {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ < 0) {
      std::fputs("zar: WaitGroup counter below zero\n", stderr);
      std::abort();
    }
    zero = count_ == 0;
  }
  if (zero) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

Status WaitGroup::WaitFor(const Context& ctx) {
  DoneRegistration reg;  // declared before the lock: dropped only after it is released
  bool ended = false;
  {
    std::unique_lock lock(mu_);
    if (count_ == 0) return {};
  }
  reg = ctx.OnDone([this, &ended] {
    {
      std::lock_guard guard(mu_);
      ended = true;
    }
    cv_.notify_all();
  });
  const auto deadline = ctx.Deadline();
  std::unique_lock lock(mu_);
  while (count_ != 0) {
    if (ended || (deadline && Context::Clock::now() >= *deadline)) {
      lock.unlock();
      Status st = ctx.Err();
      if (st) return Fail(ErrDeadlineExceeded);
      return st;
    }
    if (deadline) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
  return {};
}

namespace internal {

// State shared by the service, its thread and the handles, so a handle outliving
// the service stays harmless.
struct TimerCore {
  struct Task {
    std::shared_ptr<std::function<void()>> fn;
    TimerService::Clock::duration period{0};  // zero: runs once
    TimerService::Clock::time_point next;     // its key in queue while waiting
  };

  std::mutex mu;
  std::condition_variable wake;     // queue changed or stopping
  std::condition_variable settled;  // a run finished
  // Guarded by mu. A task is in tasks from scheduling until it has run for the last
  // time or is cancelled; it is in queue exactly when waiting for its next run.
  bool stopped = false;
  std::map<uint64_t, Task> tasks;
  std::set<std::pair<TimerService::Clock::time_point, uint64_t>> queue;
  uint64_t next_id = 1;
  uint64_t running = 0;  // id of the task whose callback runs now, or 0
  std::thread::id thread_id;

  void Cancel(uint64_t id) {
    std::unique_lock lock(mu);
    if (auto it = tasks.find(id); it != tasks.end()) {
      queue.erase({it->second.next, id});
      tasks.erase(it);
    }
    // Waiting for our own thread would never end; from inside a callback the
    // erase above is all that is needed to prevent later runs.
    if (std::this_thread::get_id() == thread_id) return;
    settled.wait(lock, [&] { return running != id; });
  }

  void Run() {
    std::unique_lock lock(mu);
    thread_id = std::this_thread::get_id();
    while (!stopped) {
      if (queue.empty()) {
        wake.wait(lock);
        continue;
      }
      const auto [when, id] = *queue.begin();
      if (TimerService::Clock::now() < when) {
        wake.wait_until(lock, when);
        continue;
      }
      queue.erase(queue.begin());
      auto it = tasks.find(id);
      if (it == tasks.end()) continue;
      std::shared_ptr<std::function<void()>> fn = it->second.fn;
      running = id;
      lock.unlock();
      (*fn)();
      fn.reset();  // a one-shot task's captures go before the lock is retaken
      lock.lock();
      running = 0;
      it = tasks.find(id);
      if (it != tasks.end()) {
        Task& t = it->second;
        if (t.period.count() > 0) {
          auto next = when + t.period;
          const auto now = TimerService::Clock::now();
          if (next <= now) next += ((now - next) / t.period + 1) * t.period;
          t.next = next;
          queue.emplace(next, id);
        } else {
          tasks.erase(it);
        }
      }
      settled.notify_all();
    }
  }
};

}  // namespace internal

void TimerHandle::Cancel() {
  if (core_ && id_ != 0) core_->Cancel(id_);
}

TimerService::TimerService()
    : core_(std::make_shared<internal::TimerCore>()), thread_([core = core_] { core->Run(); }) {}

TimerService::~TimerService() { Stop(); }

TimerHandle TimerService::After(Clock::duration delay, std::function<void()> fn) {
  return schedule(delay, Clock::duration::zero(), std::move(fn));
}

TimerHandle TimerService::Every(Clock::duration period, std::function<void()> fn) {
  // A zero period would spin the thread.
  return schedule(period, std::max<Clock::duration>(period, std::chrono::milliseconds(1)), std::move(fn));
}

TimerHandle TimerService::schedule(Clock::duration delay, Clock::duration period, std::function<void()> fn) {
  if (!fn) return {};
  const auto when = Clock::now() + std::min<Clock::duration>(delay, std::chrono::hours(24 * 365 * 100));
  uint64_t id;
  bool earliest = false;
  {
    std::lock_guard lock(core_->mu);
    if (core_->stopped) return {};
    id = core_->next_id++;
    core_->tasks.emplace(id, internal::TimerCore::Task{std::make_shared<std::function<void()>>(std::move(fn)),
                                                        period, when});
    // Two statements: the operands of == are unsequenced, and begin() taken before the
    // insertion would miss that the new task is now the first.
    auto it = core_->queue.emplace(when, id).first;
    earliest = it == core_->queue.begin();
  }
  if (earliest) core_->wake.notify_one();
  return TimerHandle(core_, id);
}

void TimerService::Stop() {
  std::map<uint64_t, internal::TimerCore::Task> dropped;  // destroyed without the lock
  {
    std::lock_guard lock(core_->mu);
    core_->stopped = true;
    dropped.swap(core_->tasks);
    core_->queue.clear();
  }
  core_->wake.notify_all();
  core_->settled.notify_all();
  if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
}

namespace {

// The helper threads of ForEachOnThreads. A compile calls it a few dozen times, and
// starting a thread, and later unmapping its stack, cost each call about as much as a
// small batch of its work: a helper that finished waits a while for the next call's
// work instead. Never destroyed, so a helper still waiting when the process ends
// touches nothing that is gone.
class helpers {
 public:
  static helpers& shared() {
    static helpers* const all = new helpers();
    return *all;
  }

  // Runs job on a waiting helper, or on a new one when none waits. A helper the system
  // refuses leaves the job to the next helper; the caller does its share meanwhile.
  void run(std::function<void()> job) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
      if (waiting_ >= jobs_.size()) {
        ready_.notify_one();
        return;
      }
    }
    try {
      std::thread([this] { serve(); }).detach();
    } catch (const std::system_error&) {
    }
  }

 private:
  // How long a helper without work waits before it ends.
  static constexpr std::chrono::seconds kLinger{5};

  void serve() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (jobs_.empty()) {
        ++waiting_;
        const bool got = ready_.wait_for(lk, kLinger, [&] { return !jobs_.empty(); });
        --waiting_;
        if (!got) return;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      job = nullptr;
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  size_t waiting_ = 0;  // helpers waiting for a job
};

}  // namespace

void ForEachOnThreads(size_t count, size_t most_threads, const std::function<void(size_t)>& each) {
  const size_t workers = std::min({most_threads, count, size_t{std::max(1u, std::thread::hardware_concurrency())}});
  if (workers <= 1) {
    for (size_t i = 0; i < count; ++i) each(i);
    return;
  }
  // The calling thread works too. A helper joins before it takes an index, so once every
  // index is taken and none is inside, every call is over; a helper that starts later
  // finds nothing left and never calls each (the share outlives the call for it).
  struct share {
    std::atomic<size_t> next{0};
    std::atomic<size_t> inside{0};
    std::mutex mu;
    std::condition_variable left;
  };
  auto sh = std::make_shared<share>();
  auto work = [sh, count, &each] {
    sh->inside.fetch_add(1);
    for (size_t i; (i = sh->next.fetch_add(1)) < count;) each(i);
    if (sh->inside.fetch_sub(1) == 1) {
      std::lock_guard lk(sh->mu);
      sh->left.notify_all();
    }
  };
  for (size_t w = 1; w < workers; ++w) helpers::shared().run(work);
  work();
  std::unique_lock lk(sh->mu);
  sh->left.wait(lk, [&] { return sh->inside.load() == 0; });
}

}  // namespace zar::base
