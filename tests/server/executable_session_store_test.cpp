// The launch-session store on its own, with a clock of the test: single-use claims,
// the owners, both deadlines and their moves, wiping, and the store's bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/api/executable/executable_session_store.h"

namespace zar::server::api::executable {
namespace {

using namespace std::chrono_literals;
using Clock = executableSessionStore::Clock;

zar::executable::LaunchBundle bundleOf(std::string source, std::string role = "") {
  zar::executable::LaunchBundle b;
  b.Provider = "test-preview";
  b.Engine = "test-engine";
  b.Profile = "test-launch";
  b.SourceSHA256 = std::string(64, 'a');
  b.ArtifactsRevision = "opaque:test-launch";
  b.EntryID = "test:entry:0";
  b.Source = std::move(source);
  if (!role.empty()) b.Roles.push_back({"bios", static_cast<int64_t>(role.size()), "", role});
  return b;
}

struct SessionStore : ::testing::Test {
  executableSessionStore store;
  Clock::time_point t0 = Clock::now();
  Clock::time_point now = t0;
  const std::string alice = executableSessionPrincipal("alice", "fp1");

  void SetUp() override {
    store.useClockForTest([this] { return now; });
  }
  executableSessionTokens make(std::string source = "SOURCE", const std::string& who = "") {
    auto t = store.create(who.empty() ? alice : who, "g.tprev", bundleOf(std::move(source)));
    EXPECT_TRUE(t) << t.error().Message();
    return t.value_or(executableSessionTokens{});
  }
};

TEST_F(SessionStore, TokensAndSingleUseClaims) {
  executableSessionTokens t = make();
  EXPECT_EQ(t.id.size(), 22u);
  EXPECT_EQ(t.bundleClaim.size(), 43u);
  EXPECT_EQ(t.posterClaim.size(), 43u);
  EXPECT_NE(t.bundleClaim, t.posterClaim);
  EXPECT_EQ(t.id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  // A wrong claim changes nothing; a peek leaves the claim usable.
  EXPECT_TRUE(store.consumeBundle(t.id, alice, t.posterClaim).error().Is(ErrExecutableBundleClaimInvalid));
  EXPECT_EQ(*store.peekSource(t.id, alice, t.bundleClaim), 6);
  auto b = store.consumeBundle(t.id, alice, t.bundleClaim);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Source, "SOURCE");
  EXPECT_EQ(b->Profile, "test-launch");
  // Once spent, even a wrong claim reads as spent.
  EXPECT_TRUE(store.consumeBundle(t.id, alice, t.bundleClaim).error().Is(ErrExecutableBundleClaimUsed));
  EXPECT_TRUE(store.peekSource(t.id, alice, "wrong").error().Is(ErrExecutableBundleClaimUsed));

  EXPECT_TRUE(store.consumePoster(t.id, alice, t.bundleClaim).error().Is(ErrExecutablePosterClaimInvalid));
  auto meta = store.consumePoster(t.id, alice, t.posterClaim);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->sourcePath, "g.tprev");
  EXPECT_EQ(meta->providerID, "test-preview");
  EXPECT_EQ(meta->engineID, "test-engine");
  EXPECT_EQ(meta->artifactsRevision, "opaque:test-launch");
  EXPECT_TRUE(store.consumePoster(t.id, alice, t.posterClaim).error().Is(ErrExecutablePosterClaimUsed));
}

TEST_F(SessionStore, OtherPrincipalsSeeNothing) {
  executableSessionTokens t = make();
  const std::string bob = executableSessionPrincipal("bob", "fp1");
  const std::string newPassword = executableSessionPrincipal("alice", "fp2");
  for (const std::string& who : {bob, newPassword, executableSessionPrincipal("", "")}) {
    EXPECT_TRUE(store.consumeBundle(t.id, who, t.bundleClaim).error().Is(ErrExecutableSessionNotFound));
    EXPECT_TRUE(store.peekSource(t.id, who, t.bundleClaim).error().Is(ErrExecutableSessionNotFound));
    EXPECT_TRUE(store.consumePoster(t.id, who, t.posterClaim).error().Is(ErrExecutableSessionNotFound));
    EXPECT_FALSE(store.deleteSession(t.id, who));
  }
  EXPECT_TRUE(store.consumeBundle(t.id, alice, t.bundleClaim));
  EXPECT_TRUE(store.deleteSession(t.id, alice));
  EXPECT_FALSE(store.deleteSession(t.id, alice));
  EXPECT_TRUE(store.consumePoster(t.id, alice, t.posterClaim).error().Is(ErrExecutableSessionNotFound));
}

TEST_F(SessionStore, DeadlinesAndTheirMoves) {
  // Untouched, every request at 15 minutes and a second finds nothing and removes it.
  for (int which = 0; which < 3; ++which) {
    now = t0;
    executableSessionTokens t = make();
    now = t0 + 15min + 1s;
    Error err = which == 0   ? store.consumeBundle(t.id, alice, t.bundleClaim).error()
                : which == 1 ? store.peekSource(t.id, alice, t.bundleClaim).error()
                             : store.consumePoster(t.id, alice, t.posterClaim).error();
    EXPECT_TRUE(err.Is(ErrExecutableSessionNotFound)) << which;
    EXPECT_EQ(store.sizeForTest(), 0u) << which;
  }

  // A bundle fetched at minute 10 keeps the bundle deadline at minute 25; the poster
  // deadline stays at 15.
  now = t0;
  executableSessionTokens t = make();
  now = t0 + 10min;
  ASSERT_TRUE(store.consumeBundle(t.id, alice, t.bundleClaim));
  now = t0 + 25min;
  EXPECT_TRUE(store.consumeBundle(t.id, alice, t.bundleClaim).error().Is(ErrExecutableBundleClaimUsed));
  EXPECT_TRUE(store.peekSource(t.id, alice, t.bundleClaim).error().Is(ErrExecutableBundleClaimUsed));
  now = t0 + 25min + 1s;
  EXPECT_TRUE(store.consumeBundle(t.id, alice, t.bundleClaim).error().Is(ErrExecutableSessionNotFound));

  // A poster after minute 15 of a fetched session finds nothing and removes it.
  now = t0 + 30min;
  executableSessionTokens late = make();
  now += 10min;
  ASSERT_TRUE(store.consumeBundle(late.id, alice, late.bundleClaim));
  now += 5min + 1s;
  EXPECT_TRUE(store.consumePoster(late.id, alice, late.posterClaim).error().Is(ErrExecutableSessionNotFound));
  EXPECT_TRUE(store.consumeBundle(late.id, alice, late.bundleClaim).error().Is(ErrExecutableSessionNotFound));
}

TEST_F(SessionStore, BoundsCountLiveSessionsAndHeldBytes) {
  std::vector<executableSessionTokens> held;
  for (size_t i = 0; i < executableSessionStore::kMaxSessions; ++i) held.push_back(make());
  auto over = store.create(alice, "g.tprev", bundleOf("x"));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrExecutableSessionsFull));
  EXPECT_EQ(over.error().Message(), "too many live executable sessions");
  // A handed-out session still counts until it is gone; a deleted one frees its place.
  ASSERT_TRUE(store.consumeBundle(held[0].id, alice, held[0].bundleClaim));
  EXPECT_FALSE(store.create(alice, "g.tprev", bundleOf("x")));
  ASSERT_TRUE(store.deleteSession(held[1].id, alice));
  EXPECT_TRUE(store.create(alice, "g.tprev", bundleOf("x")));
  // Expired sessions are purged before counting.
  now += 16min;
  EXPECT_TRUE(store.create(alice, "g.tprev", bundleOf("x")));
  EXPECT_EQ(store.sizeForTest(), 1u);

  // Bytes: sources and role bytes of the bundles still held, with the new one.
  executableSessionStore bytes(1000);
  const int64_t half = 500;
  ASSERT_TRUE(bytes.create(alice, "a", bundleOf(std::string(half - 10, 's'), std::string(10, 'r'))));
  ASSERT_TRUE(bytes.create(alice, "b", bundleOf(std::string(half, 's'))));
  auto full = bytes.create(alice, "c", bundleOf("1"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrExecutableSessionsFull));
}

TEST_F(SessionStore, ARandomSourceThatFailsCreatesNothing) {
  store.useRandomForTest([](size_t) -> Result<std::string> { return Fail("getrandom: no entropy"); });
  auto t = store.create(alice, "g.tprev", bundleOf("SOURCE"));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "getrandom: no entropy");
  EXPECT_EQ(store.sizeForTest(), 0u);
}

TEST_F(SessionStore, OneClaimHandsTheBundleOutOnce) {
  executableSessionTokens t = make(std::string(1 << 16, 'z'));
  std::atomic<int> got{0}, spent{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&] {
      auto b = store.consumeBundle(t.id, alice, t.bundleClaim);
      if (b) ++got;
      if (!b && b.error().Is(ErrExecutableBundleClaimUsed)) ++spent;
    });
  }
  for (auto& th : racers) th.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(spent.load(), 7);
}

}  // namespace
}  // namespace zar::server::api::executable
