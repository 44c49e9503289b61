#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace b = zar::base;
using namespace std::chrono_literals;
using Clock = b::Context::Clock;

// Generous bound for "happens promptly" on a loaded CI machine; never a lower bound.
constexpr auto kPrompt = 5s;

inline const b::ContextKey kUser{"user"};
inline const b::ContextKey kTrace{"trace"};

bool Is(const zar::Status& st, const zar::Sentinel& s) { return !st.has_value() && st.error().Is(s); }

TEST(Context, BackgroundNeverEnds) {
  b::Context bg = b::Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
  bool ran = false;
  { auto reg = bg.OnDone([&] { ran = true; }); }
  EXPECT_FALSE(ran);
}

TEST(Context, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = b::WithCancel(b::Context::Background());
  auto [child, cancel_child] = b::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = b::WithCancel(child);
  auto [sibling, cancel_sibling] = b::WithCancel(parent);
  b::Context copy = child;

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(copy.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  ASSERT_TRUE(Is(grandchild.Err(), b::ErrCanceled));
  EXPECT_EQ(grandchild.Err().error().Message(), "context canceled");

  cancel_parent();
  cancel_parent();  // again: nothing happens
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(Is(parent.Err(), b::ErrCanceled));

  // A child of an ended context starts ended, with the parent's reason.
  auto [late, cancel_late] = b::WithCancel(parent);
  EXPECT_TRUE(Is(late.Err(), b::ErrCanceled));
  EXPECT_TRUE(late.WaitFor(1h));
}

TEST(Context, DeadlinesTakeTheEarlierAndEndOnTheirOwn) {
  auto [outer, cancel_outer] = b::WithTimeout(b::Context::Background(), 1h);
  ASSERT_TRUE(outer.Deadline().has_value());
  EXPECT_LE(*outer.Deadline(), Clock::now() + 1h);

  auto [later, cancel_later] = b::WithTimeout(outer, 10h);
  EXPECT_EQ(later.Deadline(), outer.Deadline());
  auto [cancel_only, cancel_c] = b::WithCancel(outer);
  EXPECT_EQ(cancel_only.Deadline(), outer.Deadline());

  const auto start = Clock::now();
  auto [soon, cancel_soon] = b::WithTimeout(outer, 20ms);
  EXPECT_LT(*soon.Deadline(), *outer.Deadline());
  auto [below, cancel_below] = b::WithCancel(soon);
  EXPECT_TRUE(below.WaitFor(kPrompt));
  EXPECT_LT(Clock::now() - start, kPrompt);
  EXPECT_GE(Clock::now(), *soon.Deadline());
  ASSERT_TRUE(Is(soon.Err(), b::ErrDeadlineExceeded));
  EXPECT_EQ(soon.Err().error().Message(), "context deadline exceeded");
  EXPECT_TRUE(Is(below.Err(), b::ErrDeadlineExceeded));  // the parent's reason
  EXPECT_FALSE(outer.Done());

  // Cancelling after the deadline keeps the first reason.
  cancel_soon();
  EXPECT_TRUE(Is(soon.Err(), b::ErrDeadlineExceeded));

  auto [past, cancel_past] = b::WithDeadline(b::Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(Is(past.Err(), b::ErrDeadlineExceeded));

  // A wall-clock deadline lands on the steady clock at the same distance.
  auto [wall, cancel_wall] = b::WithDeadline(b::Context::Background(), std::chrono::system_clock::now() + 1h);
  auto left = *wall.Deadline() - Clock::now();
  EXPECT_GT(left, 1h - kPrompt);
  EXPECT_LE(left, 1h);
  EXPECT_FALSE(wall.Done());
}

TEST(Context, WaitForWakesOnCancel) {
  auto [ctx, cancel] = b::WithCancel(b::Context::Background());
  EXPECT_FALSE(ctx.WaitFor(1ms));
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(ctx.WaitFor(1h));
  EXPECT_LT(Clock::now() - start, kPrompt);
  canceller.join();
}

TEST(Context, Values) {
  b::Context root = b::WithValue(b::Context::Background(), kUser, std::string("ana"));
  b::Context shadow = b::WithValue(root, kUser, std::string("bo"));
  b::Context traced = b::WithValue(shadow, kTrace, 42);

  ASSERT_NE(root.Value<std::string>(kUser), nullptr);
  EXPECT_EQ(*root.Value<std::string>(kUser), "ana");
  EXPECT_EQ(*traced.Value<std::string>(kUser), "bo");
  EXPECT_EQ(*traced.Value<int>(kTrace), 42);
  EXPECT_EQ(traced.Value<long>(kTrace), nullptr);  // wrong type
  EXPECT_EQ(root.Value<int>(kTrace), nullptr);     // not set here
  EXPECT_EQ(b::Context::Background().Value<std::string>(kUser), nullptr);

  // Values survive cancellable children and WithoutCancel, which ignores the parent's end.
  auto [cancellable, cancel] = b::WithTimeout(traced, 1h);
  b::Context detached = b::WithoutCancel(cancellable);
  EXPECT_EQ(*cancellable.Value<int>(kTrace), 42);
  EXPECT_EQ(*detached.Value<std::string>(kUser), "bo");
  EXPECT_FALSE(detached.Deadline().has_value());
  cancel();
  EXPECT_TRUE(cancellable.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_TRUE(detached.Err().has_value());
  auto [under_detached, cancel2] = b::WithCancel(detached);
  EXPECT_FALSE(under_detached.Done());
}

TEST(Context, OnDoneRunsOnceAndUnregisters) {
  auto [ctx, cancel] = b::WithCancel(b::Context::Background());
  int runs = 0, dropped_runs = 0;
  auto reg = ctx.OnDone([&] { runs++; });
  { auto dropped = ctx.OnDone([&] { dropped_runs++; }); }
  auto reset = ctx.OnDone([&] { dropped_runs++; });
  reset.Reset();
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped_runs, 0);

  // Already ended: runs right away.
  bool now = false;
  auto late = ctx.OnDone([&] { now = true; });
  EXPECT_TRUE(now);

  // A callback may drop its own registration without waiting for itself.
  auto [ctx2, cancel2] = b::WithCancel(b::Context::Background());
  b::DoneRegistration self;
  self = ctx2.OnDone([&] { self.Reset(); });
  cancel2();
}

TEST(Context, OnDoneFiresAtTheDeadlineWithoutPolling) {
  auto [ctx, cancel] = b::WithTimeout(b::Context::Background(), 10ms);
  std::promise<void> fired;
  auto reg = ctx.OnDone([&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(kPrompt), std::future_status::ready);

  // A cancelled context with a far deadline leaves no timer behind to fire later.
  auto [far, cancel_far] = b::WithTimeout(b::Context::Background(), 1h);
  cancel_far();
  EXPECT_TRUE(Is(far.Err(), b::ErrCanceled));
}

TEST(Context, DroppingARegistrationWaitsForTheRunningCallback) {
  auto [ctx, cancel] = b::WithCancel(b::Context::Background());
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  std::thread canceller([c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  reg.Reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

// Whatever could still see the context (a copy, a derived context, a child, a waiting
// callback, its cancel function) keeps it from being handed out again, and letting go
// of that hold makes it as good as new once more; an ended one never is.
TEST(Context, AsGoodAsNewOnlyWhileNothingElseHoldsIt) {
  auto [root, cancel_root] = b::WithCancel(b::Context::Background());
  auto c = b::WithCancel(root);
  EXPECT_TRUE(b::AsGoodAsNew(c));
  struct Hold {
    const char* what;
    std::function<std::function<void()>(const b::CancelableContext&)> take;  // gives the release
  };
  const std::vector<Hold> holds = {
      {"a copy", [](const b::CancelableContext& x) {
         auto copy = std::make_shared<b::Context>(x.ctx);
         return [copy]() mutable { copy.reset(); };
       }},
      {"a derived context", [](const b::CancelableContext& x) {
         auto v = std::make_shared<b::Context>(b::WithValue(x.ctx, kUser, 7));
         return [v]() mutable { v.reset(); };
       }},
      {"a child", [](const b::CancelableContext& x) {
         auto kid = std::make_shared<b::CancelableContext>(b::WithCancel(x.ctx));
         return [kid]() mutable { kid.reset(); };
       }},
      {"a timed child", [](const b::CancelableContext& x) {
         auto kid = std::make_shared<b::CancelableContext>(b::WithTimeout(x.ctx, 1h));
         return [kid]() mutable { kid.reset(); };
       }},
      {"a callback", [](const b::CancelableContext& x) {
         auto reg = std::make_shared<b::DoneRegistration>(x.ctx.OnDone([] {}));
         return [reg]() mutable { reg->Reset(); };
       }},
      {"its cancel function", [](const b::CancelableContext& x) {
         auto fn = std::make_shared<b::CancelFunc>(x.cancel);
         return [fn]() mutable { fn.reset(); };
       }},
  };
  for (const Hold& h : holds) {
    auto release = h.take(c);
    EXPECT_FALSE(b::AsGoodAsNew(c)) << h.what;
    release();
    release = nullptr;
    EXPECT_TRUE(b::AsGoodAsNew(c)) << h.what;
    EXPECT_FALSE(c.ctx.Done()) << h.what;
  }
  cancel_root();
  EXPECT_FALSE(b::AsGoodAsNew(c));
  auto fresh = b::WithCancel(b::Context::Background());
  fresh.cancel();
  EXPECT_FALSE(b::AsGoodAsNew(fresh));
  EXPECT_FALSE(b::AsGoodAsNew(b::WithTimeout(b::Context::Background(), 1h)));
}

TEST(Context, ConcurrentCancelAndChildren) {
  auto [root, cancel_root] = b::WithCancel(b::Context::Background());
  std::atomic<int> callbacks{0};
  std::vector<std::thread> threads;
  std::vector<b::Context> leaves(8);
  std::vector<b::DoneRegistration> regs(8);
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      auto [mid, cancel_mid] = b::WithTimeout(root, 1h);
      auto [leaf, cancel_leaf] = b::WithCancel(mid);
      regs[static_cast<size_t>(i)] = leaf.OnDone([&] { callbacks++; });
      leaves[static_cast<size_t>(i)] = leaf;
      if (i % 2) cancel_leaf();
    });
  }
  for (auto& t : threads) t.join();
  cancel_root();
  for (auto& leaf : leaves) EXPECT_TRUE(leaf.Done());
  EXPECT_EQ(callbacks, 8);
}

}  // namespace
