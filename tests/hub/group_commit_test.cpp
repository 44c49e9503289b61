#include "hub/group_commit.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Batches are written while a flush is under way, however many come; the next flush
// covers every one of them. Nobody returns before the flush of its own batch.
TEST(HubPipelinedCommit, BatchesWrittenDuringAFlushShareTheNextFlush) {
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
  for (int i = 1; i < 4; ++i) {
    start(i);
    ASSERT_TRUE(queuedSoon([&] { return count(written) == static_cast<size_t>(i) + 1; }))
        << "write " << i << " waited for the flush of an earlier batch";
  }
  EXPECT_EQ(commits.QueuedForTest(), 0u);
  EXPECT_EQ(count(flushed), 1u);
  release.set_value();
  for (auto& t : threads) t.join();

  EXPECT_EQ(written, (std::vector<std::vector<int>>{{0}, {1}, {2}, {3}}));
  EXPECT_EQ(flushed, (std::vector<std::vector<int>>{{0}, {1, 2, 3}}));
  EXPECT_EQ(flushed_on_return, std::vector<char>(4, 1));
}

// Many callers at once, some going on between their write and their wait: every item
// is written once and flushed once, in the order of the writes, and each caller sees
// its own flush done.
TEST(HubPipelinedCommit, ManyCallersAtOnceEachSeeTheirOwnFlush) {
  constexpr int kCallers = 64, kEach = 50;
  std::mutex mu;
  std::vector<int> written, flushed;
  PipelinedCommit<Item> commits(
      8,
      [&](std::span<Item*> batch) {
        std::lock_guard l(mu);
        for (Item* item : batch) written.push_back(item->id);
      },
      [&](std::span<Item*> batch) {
        std::lock_guard l(mu);
        for (Item* item : batch) {
          flushed.push_back(item->id);
          item->written = true;
        }
      });
  std::vector<char> ok(kCallers * kEach, 0);
  std::vector<std::thread> threads;
  for (int c = 0; c < kCallers; ++c) {
    threads.emplace_back([&, c] {
      for (int k = 0; k < kEach; ++k) {
        Item item{c * kEach + k};
        if (k % 2 == 0) {
          commits.Submit(item);
        } else {
          auto ticket = commits.Write(item);
          commits.Await(ticket);
        }
        ok[item.id] = item.written;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<char>(kCallers * kEach, 1));
  EXPECT_EQ(flushed, written);
  std::vector<int> sorted = written;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(sorted.size(), static_cast<size_t>(kCallers * kEach));
  for (int i = 0; i < kCallers * kEach; ++i) EXPECT_EQ(sorted[i], i);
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
  // One flush may have covered both.
  std::vector<int> all;
  for (const auto& batch : flushed) all.insert(all.end(), batch.begin(), batch.end());
  EXPECT_EQ(all, (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace zar::hub
