#include "hub/fair_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace zar::hub {
namespace {

using namespace std::chrono_literals;

// Polls until pred holds or a generous limit passes.
template <class Pred>
bool eventually(Pred pred) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(HubFairLock, HandsOverInTheOrderAsked) {
  FairLock lock;
  lock.lock();
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.emplace_back([&, i] {
      std::lock_guard held(lock);
      std::lock_guard l(mu);
      order.push_back(i);
    });
    ASSERT_TRUE(eventually([&] { return lock.Waiting() == static_cast<size_t>(i + 1); }));
  }
  // A thread that asks while others wait queues behind them even when it asks just as
  // the lock is handed over.
  lock.unlock();
  lock.lock();
  {
    std::lock_guard l(mu);
    order.push_back(-1);
  }
  lock.unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, -1}));
  // Free again: taken at once.
  EXPECT_TRUE(lock.Waiting() == 0);
  lock.lock();
  lock.unlock();
}

}  // namespace
}  // namespace zar::hub
