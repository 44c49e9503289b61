// The worker pool: the Runner the server uses. Each job runs in one of at most n
// `worker` child processes of the program itself, so a job that crashes or stalls costs
// only its child, which is replaced. Interactive work goes ahead of background work
// (Background); work that no child takes in time runs here with Local. Children run
// under an address-space and CPU-time limit and die with the thread that spawned them.
// Thread-safe: Run, Live and Close may be called from any thread at once.
//
// Locks: mu_ guards closed_ and running_; q_mu_ guards the queues, the demand and
// the gate. mu_ is taken before q_mu_, neither is held while waiting on a child, and
// no timer is cancelled with q_mu_ held (its callback takes q_mu_).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "jobs/protocol.h"
#include "jobs/runner.h"

namespace zar::jobs {

// ctx marked as background work: it waits for a free child without a time limit.
base::Context Background(const base::Context& ctx);
bool IsBackground(const base::Context& ctx);

// The automatic worker count: half the logical processors, at least 1, at most 4.
int DefaultWorkers();

// The timers of a pool: real time by default, driven by hand in tests.
class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~Clock() = default;
  // A task run once after d, or every d; cancelling drops it, and once Cancel has
  // returned the task is not running. A task must not block.
  class Timer {
   public:
    virtual ~Timer() = default;
    virtual void Cancel() = 0;
  };
  virtual std::unique_ptr<Timer> After(Duration d, std::function<void()> fn) = 0;
  virtual std::unique_ptr<Timer> Every(Duration d, std::function<void()> fn) = 0;
};
// The clock of real time, over one timer thread of its own.
std::shared_ptr<Clock> RealClock();

// The pool's timings and child bounds (tests shorten or drive them).
struct PoolOptions {
  std::shared_ptr<Clock> clock;  // null: RealClock
  Clock::Duration handOff = std::chrono::seconds(60);    // an interactive job's wait for a child
  Clock::Duration growEvery = std::chrono::milliseconds(250);
  Clock::Duration retryAfter = std::chrono::seconds(2);  // after a failed start
  Clock::Duration helloLimit = std::chrono::seconds(30);
  Clock::Duration warmLimit = std::chrono::seconds(180);
  Clock::Duration jobLimit = std::chrono::seconds(300);
  Clock::Duration exitWait = std::chrono::seconds(2);  // after closing a child's input
  // Far above what a decoder needs (the video engine reserves its 512 MiB instance,
  // threads their stacks and arenas); a decoder bomb hits it long before the machine
  // runs short.
  uint64_t addressSpace = uint64_t(8) << 30;
  // Over a child's whole life: one that reaches it ends and is replaced like a crashed
  // one, its job handed out again.
  uint64_t cpuSeconds = 3600;
  // The in-process runner (tests replace it to see what ran here).
  std::shared_ptr<Runner> local;
};

class Pool final : public Runner {
 public:
  struct worker;
  struct jobItem;

  // Starts n tending tasks (n <= 0: DefaultWorkers), the first of which starts a child
  // at once. An empty command means this program's executable with "worker"; finding
  // it is the only failure. warn, when set, receives the first failed start.
  static zar::Result<std::shared_ptr<Pool>> New(std::string root, int n, std::vector<std::string> command,
                                                bool skipWarm, std::function<void(const Error&)> warn,
                                                PoolOptions opts = {});
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs the job in a child, or here when none can take it. A job that made two
  // children end fails with an error that is ErrWorkerLost.
  zar::Result<Result> Run(const base::Context& ctx, Request req) override;
  // Stops every child (closing its input, killing it after 2 s) and waits for the
  // tending tasks. Later calls return at once; Run still answers, in process.
  Status Close();
  // Children that passed their handshake and serve.
  int64_t Live() const { return live_.load(); }

  // Package-private (jobs and its tests).
  // The pids of the children started and not yet forgotten.
  std::vector<pid_t> pids() const;
  // Job items offered and not taken: interactive, background.
  std::pair<size_t, size_t> waiting() const;

 private:
  Pool(std::string root, std::vector<std::string> command, bool skipWarm, std::function<void(const Error&)> warn,
       PoolOptions opts);

  // The answer and whether a child handled the item.
  std::pair<zar::Result<Result>, bool> attempt(const base::Context& ctx, const Request& req);
  void grow();
  void tend(bool eager);
  zar::Result<std::shared_ptr<worker>> start();
  Status handshake(worker& w);
  void forget(const std::shared_ptr<worker>& w);
  void serve(worker& w);
  bool perform(worker& w, jobItem& item);
  zar::Result<Reply> call(worker& w, Clock::Duration limit, const Request& req);
  void shutdown(worker& w);
  // Waits d, or less when the pool closes; false when it closed.
  bool pause(Clock::Duration d);
  void report(const Error& err);

  const std::vector<std::string> command_;
  const std::string root_;
  const bool skip_warm_;
  const std::function<void(const Error&)> warn_;
  const PoolOptions opts_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<Runner> local_;

  std::atomic<int64_t> live_{0};
  std::atomic<int64_t> starting_{0};
  std::atomic<bool> broken_{false};
  std::once_flag complained_;

  mutable std::mutex mu_;
  bool closed_ = false;                        // guarded by mu_
  std::set<std::shared_ptr<worker>> running_;  // guarded by mu_

  // Rendezvous: an item waits in its queue until exactly one worker takes it out.
  mutable std::mutex q_mu_;
  std::condition_variable q_cv_;  // workers, lazy tending tasks, the gate, pauses
  std::deque<std::shared_ptr<jobItem>> hot_;   // guarded by q_mu_
  std::deque<std::shared_ptr<jobItem>> cold_;  // guarded by q_mu_
  bool done_ = false;                          // guarded by q_mu_: set once by Close
  int lazy_waiting_ = 0;                       // guarded by q_mu_
  int demand_ = 0;                             // guarded by q_mu_: offers taken by lazy tasks
  bool gate_taken_ = false;                    // guarded by q_mu_

  std::vector<std::jthread> tending_;  // joined by Close
};

// NewPool of the engine: Pool::New with the real timings.
zar::Result<std::shared_ptr<Pool>> NewPool(std::string root, int n, std::vector<std::string> command, bool skipWarm,
                                           std::function<void(const Error&)> warn);

// Package-private: the automatic count for a number of logical processors.
int defaultWorkersFor(unsigned processors);

}  // namespace zar::jobs
