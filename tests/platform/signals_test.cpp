#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace zar::platform {
namespace {

using namespace std::chrono_literals;

bool Blocked(int sig) {
  sigset_t cur;
  pthread_sigmask(SIG_BLOCK, nullptr, &cur);
  return sigismember(&cur, sig) == 1;
}

TEST(SignalWatcher, TurnsSignalsIntoCountedCallbacks) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, int>> got;
  auto watcher = SignalWatcher::Start([&](int sig, int count) {
    std::lock_guard lock(mu);
    got.emplace_back(sig, count);
    cv.notify_all();
  });
  ASSERT_TRUE(watcher) << watcher.error().Message();
  EXPECT_TRUE(Blocked(SIGTERM));
  EXPECT_TRUE(Blocked(SIGINT));
  EXPECT_FALSE(SignalWatcher::Start([](int, int) {}));  // one per process

  // To the process, as a terminal or a service manager sends them; raise() would
  // target this thread only, which the watcher's thread cannot see.
  auto deliver = [&](int sig, std::size_t expect) {
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return got.size() >= expect; }));
  };
  deliver(SIGTERM, 1);
  deliver(SIGINT, 2);
  deliver(SIGTERM, 3);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{SIGTERM, 1}, {SIGINT, 2}, {SIGTERM, 3}}));
  }
  watcher->reset();
  EXPECT_FALSE(Blocked(SIGTERM));
  EXPECT_FALSE(Blocked(SIGINT));

  auto again = SignalWatcher::Start(nullptr);  // the slot is free again
  EXPECT_TRUE(again);
}

TEST(SignalWatcher, KeepsAMaskTheCallerHadAlready) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  {
    auto watcher = SignalWatcher::Start([](int, int) {});
    ASSERT_TRUE(watcher);
  }
  EXPECT_TRUE(Blocked(SIGTERM));
  EXPECT_FALSE(Blocked(SIGINT));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// A background task started before the watcher must not take the signals it will wait
// for, or the default action ends the process in the middle of an orderly stop.
TEST(SignalWatcher, ThreadsSpawnedWithoutStopSignalsBlockThemAndTheCallerDoesNot) {
  ASSERT_FALSE(Blocked(SIGTERM));
  bool term = false, intr = false;
  std::thread t = SpawnWithoutStopSignals([&] {
    return std::thread([&] {
      term = Blocked(SIGTERM);
      intr = Blocked(SIGINT);
    });
  });
  t.join();
  EXPECT_TRUE(term);
  EXPECT_TRUE(intr);
  EXPECT_FALSE(Blocked(SIGTERM));
  EXPECT_FALSE(Blocked(SIGINT));
}

}  // namespace
}  // namespace zar::platform
