#include "files/scan/watcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fd.h"
#include "tempdir.h"

namespace zar::files {
namespace {

using namespace std::chrono_literals;

class WatchTest : public testing::TempDirTest {
 protected:
  void Start(Watch w) {
    w.Root = dir_;
    w.Scan.Ignore = {"node_modules/**"};
    w.OnChange = [this](const std::vector<std::string>& batch) {
      std::lock_guard lock(mu_);
      batches_.push_back(batch);
      cv_.notify_all();
    };
    w.OnOverflow = [this] {
      std::lock_guard lock(mu_);
      overflows_++;
      cv_.notify_all();
    };
    // A test's own OnReady runs once Start has been told the watch is ready, on the
    // watch's thread and before its first read: blocking there lets events pile up.
    w.OnReady = [this, then = std::move(w.OnReady)] {
      {
        std::lock_guard lock(mu_);
        ready_ = true;
        cv_.notify_all();
      }
      if (then) then();
    };
    watch_ = std::move(w);
    thread_ = std::jthread([this] { result_ = watch_.Run(ctx_.ctx); });
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return ready_; }));
  }
  // Makes w wait in OnReady until Release.
  void Hold(Watch& w) {
    held_ = true;
    w.OnReady = [this] {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !held_; });
    };
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void TearDown() override {
    Release();
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
    TempDirTest::TearDown();
  }
  // Waits until some delivered batch holds rel; the paths of every batch so far.
  std::set<std::string> WaitFor(const std::string& rel) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] {
      for (const auto& b : batches_)
        for (const auto& p : b)
          if (p == rel) return true;
      return false;
    });
    std::set<std::string> all;
    for (const auto& b : batches_) all.insert(b.begin(), b.end());
    return all;
  }
  size_t Batches() {
    std::lock_guard lock(mu_);
    return batches_.size();
  }

  base::CancelableContext ctx_ = base::WithCancel(base::Context::Background());
  Watch watch_;
  std::jthread thread_;
  Status result_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  int overflows_ = 0;
  bool held_ = false;
  std::vector<std::vector<std::string>> batches_;
};

TEST_F(WatchTest, BurstOfSavesIsOneBatch) {
  Write("a.txt", "0");
  // A wait far longer than the burst, so a loaded machine that stalls between two saves
  // still sees them as one burst.
  Watch w;
  w.Debounce = 2s;
  Start(std::move(w));
  for (int i = 0; i < 3; i++) {
    Write("a.txt", std::to_string(i));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(WaitFor("a.txt").contains("a.txt"));
  std::this_thread::sleep_for(400ms);
  std::lock_guard lock(mu_);
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_EQ(batches_[0], (std::vector<std::string>{"a.txt"}));
}

TEST_F(WatchTest, NewFoldersAreWatchedAndRulesDrop) {
  Mkdir("node_modules");
  Watch w;
  w.Skip = [](const std::string& rel) { return rel == "skipme.txt"; };
  w.Debounce = 50ms;
  Start(std::move(w));
  Write("node_modules/x.js", "x");
  Write(".hidden", "x");
  Write("skipme.txt", "x");
  Mkdir("d/e");
  Write("d/e/f.txt", "x");
  auto first = WaitFor("d");
  // The folder's watches are in place once its creation was handled.
  std::this_thread::sleep_for(100ms);
  Write("d/e/g.txt", "x");
  auto all = WaitFor("d/e/g.txt");
  EXPECT_TRUE(all.contains("d/e/g.txt"));
  EXPECT_FALSE(all.contains("node_modules/x.js"));
  EXPECT_FALSE(all.contains(".hidden"));
  EXPECT_FALSE(all.contains("skipme.txt"));
  EXPECT_FALSE(all.contains(""));
}

TEST_F(WatchTest, PollOnlyReportsChangesAfterFirstTick) {
  Write("a.txt", "1");
  Watch w;
  w.PollOnly = true;
  w.Poll = 30ms;
  w.Debounce = 20ms;
  Start(std::move(w));
  std::this_thread::sleep_for(100ms);  // the first tick only records
  EXPECT_EQ(Batches(), 0u);
  Write("a.txt", "22");
  Write("b.txt", "x");
  auto all = WaitFor("b.txt");
  EXPECT_TRUE(all.contains("a.txt") || WaitFor("a.txt").contains("a.txt"));
}

TEST_F(WatchTest, SteadyStreamIsDeliveredByMaxWait) {
  Write("a.txt", "0");
  Watch w;
  w.Debounce = 250ms;
  w.MaxWait = 1s;
  Start(std::move(w));
  // Saves 100 ms apart never leave the 250 ms quiet gap a debounced batch waits for,
  // so only MaxWait delivers while the stream runs (about one batch a second).
  const auto end = std::chrono::steady_clock::now() + 4s;
  for (int i = 0; std::chrono::steady_clock::now() < end; i++) {
    Write("a.txt", std::to_string(i));
    std::this_thread::sleep_for(100ms);
  }
  std::vector<std::vector<std::string>> during;
  {
    std::lock_guard lock(mu_);
    during = batches_;
  }
  EXPECT_GE(during.size(), 2u);
  for (const auto& b : during) EXPECT_EQ(b, (std::vector<std::string>{"a.txt"}));
}

TEST_F(WatchTest, LostEventsCallOnOverflow) {
  // Overflow needs more queued events than the kernel keeps for one inotify instance.
  long limit = 16384;
  if (std::ifstream in("/proc/sys/fs/inotify/max_queued_events"); in) in >> limit;
  if (limit <= 0 || limit > 1 << 20) GTEST_SKIP() << "inotify queue limit " << limit << " is too large to fill";
  platform::Fd a(::open(Path("a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  platform::Fd b(::open(Path("b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(a && b);
  Watch w;
  // Holds the watch before its first read until the queue is full.
  Hold(w);
  Start(std::move(w));
  // The kernel merges an event only with an identical one just before it, so writes
  // alternating between two files each take a slot.
  for (long i = 0; i <= limit; i++) {
    ASSERT_EQ(::write((i % 2 ? b : a).Get(), "x", 1), 1);
  }
  Release();
  std::unique_lock lock(mu_);
  EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return overflows_ > 0; }));
}

TEST_F(WatchTest, CancelEndsRunWithContextError) {
  Start(Watch{});
  ctx_.cancel();
  thread_.join();
  ASSERT_FALSE(result_.has_value());
  EXPECT_TRUE(result_.error().Is(base::ErrCanceled));
  EXPECT_EQ(watch_.Debounce, 250ms);
  EXPECT_EQ(watch_.MaxWait, 2s);
}

}  // namespace
}  // namespace zar::files
