#include "base/published.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace zar::base {
namespace {

TEST(Published, ReadersSeeEachStoreInOrderAndTheLastOneAtTheEnd) {
  Published<int> p(std::make_shared<const int>(0));
  constexpr int kLast = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> out_of_order{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      int seen = 0;
      for (;;) {
        const bool last = done.load();
        int v = *p.load();
        if (v < seen) out_of_order++;
        seen = v;
        if (last) {
          // The writer's last store happened before the flag was read.
          if (v != kLast) out_of_order++;
          return;
        }
      }
    });
  }
  for (int i = 1; i <= kLast; ++i) p.store(std::make_shared<const int>(i));
  done.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(out_of_order.load(), 0);
}

TEST(Published, EachValueIsItsOwnEvenWhereAnotherOnceLived) {
  // More values than a thread keeps copies of, read in turns, each replaced once.
  std::vector<std::unique_ptr<Published<int>>> all;
  for (int i = 0; i < 40; ++i) all.push_back(std::make_unique<Published<int>>(std::make_shared<const int>(i)));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) ASSERT_EQ(*all[i]->load(), i + 100 * round) << i;
    for (int i = 0; i < 40; ++i) all[i]->store(std::make_shared<const int>(i + 100));
  }
  // A value made where a destroyed one was is read as itself, not as the copy kept.
  for (int i = 0; i < 40; ++i) {
    all[i].reset();
    all[i] = std::make_unique<Published<int>>(std::make_shared<const int>(-i));
    EXPECT_EQ(*all[i]->load(), -i);
  }
  Published<int> none;
  EXPECT_EQ(none.load(), nullptr);
  none.store(std::make_shared<const int>(7));
  EXPECT_EQ(*none.load(), 7);
  none.store(nullptr);
  EXPECT_EQ(none.load(), nullptr);
}

// A thread's loads of an unchanged value leave the count every thread shares alone (each
// move of it is a write to one line all readers contend for); what they hand out still
// keeps the value alive after it is replaced.
TEST(Published, LoadsOfAnUnchangedValueLeaveItsSharedCountAlone) {
  auto value = std::make_shared<const int>(5);
  Published<int> p(value);
  std::vector<std::shared_ptr<const int>> held;
  held.push_back(p.load());
  const long after_first = value.use_count();
  for (int i = 0; i < 100; ++i) held.push_back(p.load());
  EXPECT_EQ(value.use_count(), after_first);
  for (const auto& h : held) EXPECT_EQ(h.get(), value.get());
  std::weak_ptr<const int> gone(value);
  value.reset();
  p.store(std::make_shared<const int>(6));
  EXPECT_EQ(*p.load(), 6);
  EXPECT_FALSE(gone.expired());
  EXPECT_EQ(*held.back(), 5);
  held.clear();
  EXPECT_TRUE(gone.expired());
}

}  // namespace
}  // namespace zar::base
