#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace b = zar::base;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bound for "happens promptly" on a loaded CI machine; never a lower bound.
constexpr auto kSyncPrompt = 5s;

const b::Context kBg = b::Context::Background();

TEST(BoundedQueue, NonBlockingSideAndClose) {
  b::BoundedQueue<std::unique_ptr<int>> q(2);
  EXPECT_TRUE(q.TrySend(std::make_unique<int>(1)));
  EXPECT_TRUE(q.TrySend(std::make_unique<int>(2)));
  EXPECT_FALSE(q.TrySend(std::make_unique<int>(3)));  // full
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(**q.TryReceive(), 1);
  EXPECT_TRUE(q.TrySend(std::make_unique<int>(4)));

  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.TrySend(std::make_unique<int>(5)));
  auto st = q.Send(kBg, std::make_unique<int>(6));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(b::ErrQueueClosed));
  // What was queued before Close is still delivered, in order.
  EXPECT_EQ(**q.Receive(kBg), 2);
  EXPECT_EQ(**q.Receive(kBg), 4);
  EXPECT_FALSE(q.Receive(kBg).has_value());
  EXPECT_FALSE(q.TryReceive().has_value());
}

TEST(BoundedQueue, BlockingCallsEndWithTheirContext) {
  b::BoundedQueue<int> q(1);
  const auto start = Clock::now();
  {
    auto [ctx, cancel] = b::WithTimeout(kBg, 20ms);
    EXPECT_FALSE(q.Receive(ctx).has_value());
  }
  ASSERT_TRUE(q.TrySend(1));
  {
    auto [ctx, cancel] = b::WithTimeout(kBg, 20ms);
    auto st = q.Send(ctx, 2);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(b::ErrDeadlineExceeded));
  }
  {
    auto [ctx, cancel] = b::WithCancel(kBg);
    cancel();
    auto st = q.Send(ctx, 2);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(b::ErrCanceled));
    EXPECT_EQ(q.Receive(ctx), 1);  // an item already there is delivered even so
  }
  {
    auto [ctx, cancel] = b::WithCancel(kBg);
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(10ms);
      c();
    });
    EXPECT_FALSE(q.Receive(ctx).has_value());
    t.join();
  }
  EXPECT_LT(Clock::now() - start, kSyncPrompt);
}

TEST(BoundedQueue, ProducersAndConsumersMeet) {
  b::BoundedQueue<int> q(4);
  constexpr int kProducers = 4, kEach = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kEach; i++) ASSERT_TRUE(q.Send(kBg, i).has_value());
    });
  }
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 2; c++) {
    consumers.emplace_back([&] {
      while (auto v = q.Receive(kBg)) {
        sum += *v;
        count++;
      }
    });
  }
  for (auto& t : producers) t.join();
  q.Close();  // wakes the consumers once drained
  for (auto& t : consumers) t.join();
  EXPECT_EQ(count, kProducers * kEach);
  EXPECT_EQ(sum, kProducers * (kEach * (kEach + 1L) / 2));
}

TEST(WaitGroup, WaitsForEveryDone) {
  b::WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(kBg).has_value());  // nothing outstanding
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  wg.Add(3);
  for (int i = 0; i < 3; i++) {
    workers.emplace_back([&] {
      std::this_thread::sleep_for(5ms);
      finished++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished, 3);
  for (auto& t : workers) t.join();

  wg.Add();
  auto [ctx, cancel] = b::WithTimeout(kBg, 20ms);
  auto st = wg.WaitFor(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(b::ErrDeadlineExceeded));
  auto [ctx2, cancel2] = b::WithCancel(kBg);
  std::thread t([c = cancel2] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  EXPECT_TRUE(wg.WaitFor(ctx2).error().Is(b::ErrCanceled));
  t.join();
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(ctx).has_value());  // zero wins over an ended context
}

TEST(TimerService, RunsInDueOrder) {
  b::TimerService timers;
  std::mutex mu;
  std::vector<std::string> order;
  std::promise<void> all;
  auto record = [&](std::string name) {
    std::lock_guard lock(mu);
    order.push_back(std::move(name));
    if (order.size() == 3) all.set_value();
  };
  timers.After(20ms, [&] { record("late"); });
  timers.After(0ms, [&] { record("now"); });
  timers.After(10ms, [&] { record("soon"); });
  ASSERT_EQ(all.get_future().wait_for(kSyncPrompt), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"now", "soon", "late"}));
}

TEST(TimerService, CancelIsSynchronous) {
  b::TimerService timers;

  // Before it is due: it never runs.
  std::atomic<bool> ran{false};
  auto pending = timers.After(20ms, [&] { ran = true; });
  pending.Cancel();

  // While it runs on the service thread: Cancel returns only after the run ended,
  // and no further run starts.
  std::atomic<int> runs{0};
  std::atomic<bool> in_run{false};
  std::atomic<bool> overlap{false};
  std::promise<void> first_started;
  std::atomic<bool> signalled{false};
  auto ticker = timers.Every(1ms, [&] {
    in_run = true;
    if (!signalled.exchange(true)) first_started.set_value();
    std::this_thread::sleep_for(20ms);
    runs++;
    in_run = false;
  });
  ASSERT_EQ(first_started.get_future().wait_for(kSyncPrompt), std::future_status::ready);
  ticker.Cancel();
  if (in_run) overlap = true;
  const int after_cancel = runs;
  EXPECT_GE(after_cancel, 1);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs, after_cancel);
  EXPECT_FALSE(overlap);
  EXPECT_FALSE(ran);
  ticker.Cancel();  // idempotent
}

TEST(TimerService, PeriodicTaskCancelsItselfFromItsCallback) {
  b::TimerService timers;
  std::atomic<int> runs{0};
  std::promise<void> third;
  b::TimerHandle handle;
  std::mutex mu;  // handle is assigned after Every returns, maybe after the first run
  {
    std::lock_guard lock(mu);
    handle = timers.Every(1ms, [&] {
      if (++runs == 3) {
        std::lock_guard l(mu);
        handle.Cancel();  // returns at once: we are the running callback
        third.set_value();
      }
    });
  }
  ASSERT_EQ(third.get_future().wait_for(kSyncPrompt), std::future_status::ready);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs, 3);
}

TEST(TimerService, StopDropsPendingWork) {
  std::atomic<bool> ran{false};
  b::TimerHandle survivor;
  {
    b::TimerService timers;
    timers.After(1h, [&] { ran = true; });
    survivor = timers.Every(1h, [&] { ran = true; });
    timers.Stop();
    timers.After(0ms, [&] { ran = true; });  // after Stop: never runs
    timers.Stop();                           // idempotent
  }
  survivor.Cancel();  // the service is gone; harmless
  EXPECT_FALSE(ran);
}


// Every index is handed out once, with its work done when the call returns, however the
// calls nest and overlap: the helpers are shared, and a call whose helpers are all busy
// elsewhere still ends, on its own thread.
TEST(ForEachOnThreads, EveryIndexOnceAcrossNestedAndOverlappingCalls) {
  constexpr size_t kOuter = 6, kInner = 200;
  auto run = [&] {
    std::vector<std::vector<int>> seen(kOuter, std::vector<int>(kInner, 0));
    b::ForEachOnThreads(kOuter, 4, [&](size_t i) {
      b::ForEachOnThreads(kInner, 8, [&](size_t k) { ++seen[i][k]; });
    });
    for (const auto& row : seen) {
      for (int n : row) {
        if (n != 1) return false;
      }
    }
    return true;
  };
  std::vector<std::future<bool>> callers;
  for (int c = 0; c < 4; ++c) callers.push_back(std::async(std::launch::async, run));
  for (auto& f : callers) EXPECT_TRUE(f.get());
  // Calls after the helpers went back to waiting reuse them.
  EXPECT_TRUE(run());
  std::vector<int> order;
  b::ForEachOnThreads(5, 1, [&](size_t i) { order.push_back(static_cast<int>(i)); });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
