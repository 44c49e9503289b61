#include "files/watcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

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
    w.OnReady = [this] {
      std::lock_guard lock(mu_);
      ready_ = true;
      cv_.notify_all();
    };
    watch_ = std::move(w);
    thread_ = std::jthread([this] { result_ = watch_.Run(ctx_.ctx); });
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return ready_; }));
  }
  void TearDown() override {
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
  std::vector<std::vector<std::string>> batches_;
};

TEST_F(WatchTest, BurstOfSavesIsOneBatch) {
  Write("a.txt", "0");
  Start(Watch{});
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
