#include "hub/group_commit.h"

#include <gtest/gtest.h>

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

// The next batch is written while the one before it is flushed; callers that come once
// it is written wait for that flush to begin and go into the batch after. Nobody returns
// before the flush of its own batch.
TEST(HubPipelinedCommit, OneBatchIsWrittenWhileTheOneBeforeIsFlushed) {
  std::mutex mu;
  std::vector<std::vector<int>> written, flushed;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto ids = [](std::span<Item*> batch) {
    std::vector<int> out;
    for (Item* item : batch) out.push_back(item->id);
    return out;
  };
  auto write = [&](std::span<Item*> batch) {
    std::lock_guard l(mu);
    written.push_back(ids(batch));
  };
  auto flush = [&](std::span<Item*> batch) {
    bool first;
    {
      std::lock_guard l(mu);
      first = flushed.empty();
      flushed.push_back(ids(batch));
    }
    if (first) released.wait();
    for (Item* item : batch) item->written = true;
  };
  PipelinedCommit<Item> commits(64, write, flush);
  auto count = [&](const std::vector<std::vector<int>>& v) {
    std::lock_guard l(mu);
    return v.size();
  };

  std::vector<Item> items(4);
  std::vector<char> flushed_on_return(4, 0);
  std::vector<std::thread> threads;
  auto start = [&](int i) {
    items[i].id = i;
    threads.emplace_back([&, i] {
      commits.Submit(items[i]);
      flushed_on_return[i] = items[i].written;
    });
  };
  start(0);
  ASSERT_TRUE(queuedSoon([&] { return count(flushed) == 1; }));
  start(1);
  ASSERT_TRUE(queuedSoon([&] { return count(written) == 2; })) << "the write waited for the flush before it";
  // Batch 1 waits for its flush, so these two queue behind it.
  start(2);
  ASSERT_TRUE(queuedSoon([&] { return commits.QueuedForTest() == 1; }));
  start(3);
  ASSERT_TRUE(queuedSoon([&] { return commits.QueuedForTest() == 2; }));
  EXPECT_EQ(count(written), 2u);
  release.set_value();
  for (auto& t : threads) t.join();

  EXPECT_EQ(written, (std::vector<std::vector<int>>{{0}, {1}, {2, 3}}));
  EXPECT_EQ(flushed, (std::vector<std::vector<int>>{{0}, {1}, {2, 3}}));
  EXPECT_EQ(flushed_on_return, std::vector<char>(4, 1));
}

// A caller that goes on after its write, to wait for the flush later, holds up nobody:
// its batch is flushed all the same, and the next one is written after it.
TEST(HubPipelinedCommit, ABatchIsFlushedWhileItsCallerIsElsewhere) {
  std::vector<std::vector<int>> written, flushed;
  auto record = [](std::vector<std::vector<int>>& into, std::span<Item*> batch) {
    std::vector<int> ids;
    for (Item* item : batch) ids.push_back(item->id);
    into.push_back(ids);
  };
  PipelinedCommit<Item> commits(
      64, [&](std::span<Item*> batch) { record(written, batch); },
      [&](std::span<Item*> batch) {
        record(flushed, batch);
        for (Item* item : batch) item->written = true;
      });
  Item first{0}, second{1};
  auto ticket = commits.Write(first);
  auto next = std::async(std::launch::async, [&] { commits.Submit(second); });
  ASSERT_EQ(next.wait_for(30s), std::future_status::ready) << "the next caller waited for one that went on";
  EXPECT_TRUE(first.written && second.written);
  commits.Await(ticket);
  EXPECT_EQ(written, (std::vector<std::vector<int>>{{0}, {1}}));
  EXPECT_EQ(flushed, (std::vector<std::vector<int>>{{0}, {1}}));
}

}  // namespace
}  // namespace zar::hub
