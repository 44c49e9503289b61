// Crashes in the middle of a pull or a flush: the work runs in a child process that the
// faults seam stops at a named step and SIGKILL ends there; a fresh run then finishes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../support/crash_child.h"
#include "multiplayer/faults.h"
#include "sync_fixture.h"

namespace zar::multiplayer {
namespace {

using namespace testing;

class SyncCrashTest : public SyncTest {
 protected:
  // Runs work in a child stopped and killed at step.
  void CrashAt(const std::string& step, const std::function<void()>& work) {
    auto r = zar::testing::KillChildAt([&](const std::function<void()>& reached) {
      setSyncFaultsForTest({.at = [reached, step](std::string_view s) -> Status {
        if (s == step) {
          reached();
          for (;;) ::pause();
        }
        return {};
      }});
      work();
      ::_exit(4);
    });
    ASSERT_TRUE(r.reached) << "the child never reached " << step << " (" << r.Describe() << ")";
    ASSERT_TRUE(r.killed) << r.Describe();
  }
  // A fresh run of the project: new sync manager, baseline as a binding starts.
  void Restart() {
    OpenManager();
    auto b = baselineForBinding(Bg(), AClient(), root_, Bound());
    ASSERT_TRUE(b) << b.error().Message();
    st_.replace(*b);
  }
  void ExpectNoTemporaries() {
    for (const std::string& n : AllNames()) {
      EXPECT_EQ(n.find(".zar-mp-tmp-"), std::string::npos) << n;
      EXPECT_FALSE(n.starts_with(".") || n.find("/.") != std::string::npos) << n;
    }
  }
};

TEST_F(SyncCrashTest, KilledWhileApplying) {
  BCommit({{"a.txt", "base"}});
  MustPull();
  WriteLocal("a.txt", "mine");
  BCommit({{"a.txt", "theirs"}, {"b.txt", std::string(1 << 20, 'b')}}, {}, "update");
  for (const std::string step : {"copy-written", "downloaded"}) {
    SCOPED_TRACE(step);
    CrashAt(step, [&] { (void)Pull(); });
    ExpectNoTemporaries();
    for (const std::string& c : Conflicts()) EXPECT_EQ(Local(c), "mine") << c;
    EXPECT_EQ(Cursor(), 1);
  }
  Restart();
  MustPull();
  EXPECT_EQ(Local("a.txt"), "theirs");
  EXPECT_EQ(Local("b.txt"), std::string(1 << 20, 'b'));
  EXPECT_EQ(Cursor(), 2);
  ExpectNoTemporaries();
  ASSERT_FALSE(Conflicts().empty());
  for (const std::string& c : Conflicts()) EXPECT_EQ(Local(c), "mine") << c;
}

TEST_F(SyncCrashTest, KilledAfterTheHubTookTheChangeset) {
  ASSERT_TRUE(config::SetMultiplayerBindingFlag(root_, "shared", "paused", true));
  WriteLocal("a.txt", "queued");
  ASSERT_TRUE(Submit(LocalOps()));
  ASSERT_TRUE(config::SetMultiplayerBindingFlag(root_, "shared", "paused", false));
  ASSERT_EQ(Queue().size(), 1u);
  CrashAt("submitted", [&] { (void)mgr_->flushOutbound(Bg(), AClient(), st_, Bound()); });
  EXPECT_EQ(RoomRevision(), 1);
  ASSERT_EQ(Queue().size(), 1u);
  Restart();
  ASSERT_TRUE(mgr_->flushOutbound(Bg(), AClient(), st_, Bound()));
  EXPECT_EQ(RoomRevision(), 1);  // answered as a replay: no second revision
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(Cursor(), 1);
  EXPECT_TRUE(LocalOps().empty());
}

TEST_F(SyncCrashTest, KilledBetweenCursorAndBaseline) {
  BCommit({{"a.txt", "one"}});
  MustPull();
  BCommit({{"b.txt", "two"}});
  CrashAt("cursor-written", [&] { (void)Pull(); });
  EXPECT_EQ(Cursor(), 2);
  EXPECT_EQ(BaselineFile().Cursor, 1);
  Restart();
  EXPECT_EQ(st_.snapshot(), (PathHashes{{"a.txt", ContentHash("one")}, {"b.txt", ContentHash("two")}}));
  EXPECT_TRUE(LocalOps().empty());
}

}  // namespace
}  // namespace zar::multiplayer
