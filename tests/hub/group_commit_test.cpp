#include "hub/group_commit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace zar::hub {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool queuedSoon(Pred pred) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

struct Item {
  int id = 0;
  bool written = false;
};

// While one batch is written, later callers queue; the next batches take them in
// arrival order, at most max_batch at a time, and nobody returns before its own batch
// is written.
TEST(HubGroupCommit, CallersArrivingDuringAWriteShareTheNextOne) {
  for (size_t max_batch : {size_t{64}, size_t{2}}) {
    GroupCommit<Item> commits(max_batch);
    std::mutex mu;
    std::vector<std::vector<int>> batches;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto write = [&](std::span<Item*> batch) {
      std::vector<int> ids;
      for (Item* item : batch) ids.push_back(item->id);
      bool first;
      {
        std::lock_guard l(mu);
        first = batches.empty();
        batches.push_back(ids);
      }
      if (first) released.wait();
      for (Item* item : batch) item->written = true;
    };

    std::vector<Item> items(6);
    // One whole char per caller: the bits of a vector<bool> share bytes, and callers
    // writing theirs at once would lose each other's.
    std::vector<char> written_on_return(6, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
      items[i].id = i;
      threads.emplace_back([&, i] {
        commits.Submit(items[i], write);
        written_on_return[i] = items[i].written;
      });
      if (i == 0) {
        ASSERT_TRUE(queuedSoon([&] {
          std::lock_guard l(mu);
          return !batches.empty();
        }));
      } else {
        ASSERT_TRUE(queuedSoon([&] { return commits.QueuedForTest() == static_cast<size_t>(i); }));
      }
    }
    release.set_value();
    for (auto& t : threads) t.join();

    std::vector<std::vector<int>> want = {{0}, {1, 2, 3, 4, 5}};
    if (max_batch == 2) want = {{0}, {1, 2}, {3, 4}, {5}};
    EXPECT_EQ(batches, want) << "max batch " << max_batch;
    EXPECT_EQ(written_on_return, std::vector<char>(6, 1)) << "max batch " << max_batch;
    EXPECT_EQ(commits.QueuedForTest(), 0u);
  }
}

// A batch's flush goes on while the next batch is written, and nobody returns before the
// flush of its own batch did.
TEST(HubGroupCommit, TheNextBatchIsWrittenWhileAnEarlierOneIsFlushed) {
  GroupCommit<Item> commits(64);
  std::mutex mu;
  std::vector<int> written, synced;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto write = [&](std::span<Item*> batch) {
    std::lock_guard l(mu);
    for (Item* item : batch) written.push_back(item->id);
  };
  auto sync = [&](std::span<Item*> batch) {
    if (batch.front()->id == 0) released.wait();
    std::lock_guard l(mu);
    for (Item* item : batch) {
      synced.push_back(item->id);
      item->written = true;
    }
  };
  auto seen = [&](const std::vector<int>& ids, int id) {
    std::lock_guard l(mu);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };

  std::vector<Item> items(2);
  items[0].id = 0;
  items[1].id = 1;
  std::atomic<bool> first_returned{false};
  std::thread first([&] {
    commits.SubmitSynced(items[0], write, sync);
    first_returned = true;
  });
  ASSERT_TRUE(queuedSoon([&] { return seen(written, 0); }));

  // The first batch's flush is held; the second is written and flushed all the same.
  auto second = std::async(std::launch::async, [&] { commits.SubmitSynced(items[1], write, sync); });
  const bool second_done = second.wait_for(30s) == std::future_status::ready;
  EXPECT_FALSE(first_returned.load()) << "a caller returned before its batch was flushed";
  release.set_value();
  first.join();
  ASSERT_TRUE(second_done) << "the next batch waited for an earlier batch's flush";
  EXPECT_EQ(written, (std::vector<int>{0, 1}));
  EXPECT_EQ(synced, (std::vector<int>{1, 0}));
  EXPECT_TRUE(items[0].written && items[1].written);
}

}  // namespace
}  // namespace zar::hub
