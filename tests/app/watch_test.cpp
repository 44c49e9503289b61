// File watching in the engine: the switch and path helpers, a running watch batching a
// burst of saves into one index event, volumes joining and leaving the watched set, the
// rescan after a failed update (not after a cancelled one) and the rescan that waits for
// a running scan; and Close stopping a background scan.
#include "app/watch/watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../virtualvolume/stub_provider.h"
#include "app/core/core.h"
#include "app/engine.h"
#include "app/errors.h"
#include "app/events/hub.h"
#include "app/index/file_index.h"
#include "app/reads/project_reads.h"
#include "app/virtual/virtual_volumes.h"
#include "app/volumes/project_volumes.h"
#include "base/context.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/scan/scanner.h"
#include "project_fixture.h"
#include "virtualvolume/provider.h"
#include "virtualvolume/registry.h"

namespace zar::app {
namespace {

using namespace std::chrono_literals;
using testing::ProjectTest;

// Sets ZAR_SERVER_WATCH (unset for nullopt) and puts the previous value back.
class ScopedWatchEnv {
 public:
  explicit ScopedWatchEnv(std::optional<std::string> v) {
    if (const char* old = std::getenv("ZAR_SERVER_WATCH")) old_ = old;
    if (v) {
      ::setenv("ZAR_SERVER_WATCH", v->c_str(), 1);
    } else {
      ::unsetenv("ZAR_SERVER_WATCH");
    }
  }
  ~ScopedWatchEnv() {
    if (old_) {
      ::setenv("ZAR_SERVER_WATCH", old_->c_str(), 1);
    } else {
      ::unsetenv("ZAR_SERVER_WATCH");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(WatchHelpersTest, WatchEnabledReadsTheSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {{std::nullopt, true}, {"", true},     {"  ", true},     {"OFF", false}, {" false ", false},
                        {"0", false},         {"No", false},  {"off\n", false}, {"yes", true},  {"1", true},
                        {"disabled", true},   {"false!", true}};
  for (const auto& c : cases) {
    ScopedWatchEnv env(c.value);
    EXPECT_EQ(watchEnabled(), c.on) << (c.value ? base::Quote(*c.value) : "unset");
  }
}

TEST(WatchHelpersTest, TypesTreeChanged) {
  struct Case {
    std::vector<std::string> paths;
    bool changed;
  };
  const Case cases[] = {
      {{"_zar/types"}, true},
      {{"notes/a.md", "_zar/types/note/type.toml"}, true},
      {{"_zar\\types\\note\\type.toml"}, true},
      {{"./_zar/types/"}, true},
      {{"_zar/typesx/a"}, false},
      {{"_zar/type"}, false},
      {{"x/_zar/types/a"}, false},
      {{"@extra/_zar/types/note/type.toml"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(typesTreeChanged(c.paths), c.changed) << base::JoinStrings(c.paths, ",");
  }
}

TEST(WatchHelpersTest, WatchApplyPathsKeepsHomeAndPrefixesOtherVolumes) {
  const std::vector<std::string> rels{"b/a.txt", "a.txt"};
  EXPECT_EQ(watchApplyPaths("home", rels), rels);
  EXPECT_EQ(watchApplyPaths("extra", rels), (std::vector<std::string>{"@extra/b/a.txt", "@extra/a.txt"}));
  EXPECT_TRUE(watchApplyPaths("extra", {}).empty());
}

class WatchTest : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    env_.emplace(std::nullopt);
  }
  void TearDown() override {
    StopWatching();
    env_.reset();
    ProjectTest::TearDown();
  }

  // Runs startWatch on its own thread with a short reconciliation interval.
  void StartWatching(Engine& e) {
    WatchOptions o;
    o.reconcile = 100ms;
    o.debounce = debounce_;
    o.maxWait = std::max<std::chrono::nanoseconds>(kWatchMaxWait, 4 * debounce_);
    o.onReady = [this](const std::string& volume) {
      std::lock_guard lk(mu_);
      ready_.insert(volume);
      cv_.notify_all();
    };
    watch_thread_ = std::jthread([this, &e, o] { watch_result_ = startWatch(e.Watch(), watch_ctx_.ctx, o); });
  }
  void StopWatching() {
    watch_ctx_.cancel();
    if (watch_thread_.joinable()) watch_thread_.join();
  }
  bool WaitReady(const std::string& volume) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return ready_.contains(volume); });
  }
  // The next index event of the given reason within 10 s.
  static std::optional<IndexEvent> NextEvent(const Subscription<IndexEvent>& sub, std::string_view reason,
                                             base::Context::Clock::duration within = 10s) {
    auto deadline = base::WithTimeout(base::Context::Background(), within);
    while (auto ev = sub.Events->Receive(deadline.ctx)) {
      if (ev->Reason == reason) return ev;
    }
    return std::nullopt;
  }
  void WriteFiles(const std::string& dir, int n) {
    for (int i = 0; i < n; ++i) WriteFile(base::Join(dir, Sprintf("d%d", i % 10), Sprintf("f%03d.txt", i)), "x");
  }

  std::optional<ScopedWatchEnv> env_;
  std::chrono::nanoseconds debounce_ = kWatchDebounce;
  base::CancelableContext watch_ctx_ = base::WithCancel(base::Context::Background());
  std::jthread watch_thread_;
  Status watch_result_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> ready_;
};

TEST_F(WatchTest, SwitchedOffReturnsAtOnce) {
  Engine& e = Open();
  ScopedWatchEnv off(" Off ");
  // Background never ends: only the switch lets the call return.
  EXPECT_TRUE(e.Watch().StartWatch(base::Context::Background()).has_value());
  EXPECT_FALSE(e.Index().GetScanStatus().StartedAt.has_value());
}

TEST_F(WatchTest, TwentySavesWithinASecondGiveOneIndexEvent) {
  WriteFile(base::Join(root_, "seed.txt"), "s");
  Engine& e = Open();
  // A quiet period no stall of a loaded machine between two saves comes near, so the
  // burst is one batch however the saves are scheduled.
  debounce_ = 5s;
  StartWatching(e);
  ASSERT_TRUE(WaitReady("home"));
  auto sub = e.Events().Subscribe();

  std::set<std::string> want;
  for (int i = 0; i < 20; ++i) {
    std::string name = Sprintf("f%02d.txt", i);
    WriteFile(base::Join(root_, name), std::to_string(i));
    want.insert("@home/" + name);
    std::this_thread::sleep_for(10ms);
  }
  auto ev = NextEvent(sub, "watch", 30s);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(std::set<std::string>(ev->Paths.begin(), ev->Paths.end()), want);
  // Nothing of the burst comes in a second batch.
  EXPECT_FALSE(NextEvent(sub, "watch", 1s).has_value());
  EXPECT_TRUE(e.Reads().File(base::Context::Background(), "f19.txt").has_value());
}

// Another process making, renaming and removing a folder: each change shows in the
// next listing once the watch has taken it in, though the listing before was kept.
TEST_F(WatchTest, ListingsFollowFoldersAnotherProcessChanges) {
  WriteFile(base::Join(root_, "docs", "a.txt"), "a");
  Engine& e = Open();
  StartWatching(e);
  ASSERT_TRUE(WaitReady("home"));
  auto sub = e.Events().Subscribe();
  using Names = std::vector<std::string>;
  auto dirs = [&] {
    Names out;
    auto body = e.Reads().ListingBody(base::Context::Background(), "docs");
    auto l = e.Reads().Listing(base::Context::Background(), "docs");
    if (!body || !*body || !l) return Names{"(failed)"};
    for (const auto& d : l->Dirs) {
      out.push_back(d.Name);
      if ((*body)->find("\"" + d.Name + "\"") == std::string::npos) out.push_back("(not in the body)");
    }
    return out;
  };
  // The listing is read again after each index event, until it shows want or the
  // watch goes quiet.
  auto shows = [&](const Names& want) {
    Names got = dirs();
    while (got != want && NextEvent(sub, "watch", 30s)) got = dirs();
    return got;
  };
  EXPECT_EQ(shows({}), Names{});
  const struct {
    const char* cmd;
    Names want;
  } steps[] = {
      {"mkdir docs/made", {"made"}},
      {"mv docs/made docs/renamed", {"renamed"}},
      {"mkdir docs/second && rmdir docs/renamed", {"second"}},
  };
  for (const auto& s : steps) {
    ASSERT_EQ(std::system(("cd '" + root_ + "' && " + s.cmd).c_str()), 0) << s.cmd;
    EXPECT_EQ(shows(s.want), s.want) << s.cmd;
  }
}

TEST_F(WatchTest, VolumeAddedWhileRunningIsWatched) {
  Engine& e = Open();
  StartWatching(e);
  ASSERT_TRUE(WaitReady("home"));
  std::string folder = Outside("extra");
  ASSERT_TRUE(e.Volumes().AddVolumeWithOptions("extra", folder, "", "", false).has_value());
  // A volume counts as online once scanned.
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(base::Context::Background(), "extra").second.has_value());
  ASSERT_TRUE(WaitReady("extra"));

  auto sub = e.Events().Subscribe();
  WriteFile(base::Join(folder, "x.txt"), "x");
  auto ev = NextEvent(sub, "watch");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Paths, (std::vector<std::string>{"@extra/x.txt"}));
  EXPECT_TRUE(e.Reads().File(base::Context::Background(), "@extra/x.txt").has_value());
}

TEST_F(WatchTest, ReconciliationFollowsTheVolumeListAndSkipsVirtualVolumes) {
  AddVirtual("arch", "stub:t", "src");
  Engine& e = Open();
  auto stub = std::make_shared<virtualvolume::testing::StubProvider>();
  e.core().virtualRegistry().Register("stub:t", stub);
  stub->AddContainer("c.zip", 10);
  ASSERT_TRUE(e.Virtual().ExpandVirtualVolume(base::Context::Background(), "arch", "", virtualvolume::Caps{}).has_value());
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(base::Context::Background(), "home").second.has_value());
  std::string folder = Outside("extra");
  ASSERT_TRUE(e.Volumes().AddVolumeWithOptions("extra", folder, "", "", false).has_value());

  auto ctx = base::WithCancel(base::Context::Background());
  volumeWatchManager mgr(e.Watch());
  // Not scanned yet, so not online: only home is watched; the online virtual volume never.
  ASSERT_EQ(e.Volumes().ListVolumes().value()[1].State, "online");
  mgr.syncWatchers(ctx.ctx);
  EXPECT_EQ(mgr.activeVolumes(), (std::vector<std::string>{"home"}));

  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(base::Context::Background(), "extra").second.has_value());
  mgr.syncWatchers(ctx.ctx);
  EXPECT_EQ(mgr.activeVolumes(), (std::vector<std::string>{"extra", "home"}));

  ASSERT_TRUE(e.Volumes().RemoveVolume("extra", true).has_value());
  mgr.syncWatchers(ctx.ctx);
  EXPECT_EQ(mgr.activeVolumes(), (std::vector<std::string>{"home"}));
  mgr.stopAll();
  EXPECT_TRUE(mgr.activeVolumes().empty());
  ctx.cancel();
}

TEST_F(WatchTest, TypeChangesInHomeReloadTypesButNotElsewhere) {
  Engine& e = Open();
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(base::Context::Background(), "home").second.has_value());
  volumeWatchManager mgr(e.Watch());
  auto ctx = base::Context::Background();
  auto before = e.typeReg();
  mgr.onChange(ctx, "extra", {"_zar/types/note/type.toml"});
  EXPECT_EQ(e.typeReg(), before);
  mgr.onChange(ctx, "home", {"_zar/types/note/type.toml"});
  EXPECT_NE(e.typeReg(), before);
}

// A rescan stand-in that counts its calls and refuses the first `refusals` of them as a
// running scan would.
struct FakeRescan {
  std::mutex mu;
  int calls = 0;
  int ran = 0;
  int refusals = 0;
  std::function<void(int)> on_call;

  WatchOptions Options() {
    WatchOptions o;
    o.rescanRetry = 5ms;
    o.rescan = [this](const base::Context&, const std::string&) -> Status {
      int n;
      {
        std::lock_guard lk(mu);
        n = ++calls;
      }
      if (on_call) on_call(n);
      std::lock_guard lk(mu);
      if (n <= refusals) return Fail(ErrScanRunning);
      ++ran;
      return {};
    };
    return o;
  }
};

TEST_F(WatchTest, FailedUpdateRescansUnlessTheWatcherWasCancelled) {
  Engine& e = Open();
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(base::Context::Background(), "home").second.has_value());
  FakeRescan fake;
  volumeWatchManager mgr(e.Watch(), fake.Options());

  auto cancelled = base::WithCancel(base::Context::Background());
  cancelled.cancel();
  mgr.onChange(cancelled.ctx, "home", {"a.txt"});
  mgr.onOverflow(cancelled.ctx, "home");
  EXPECT_EQ(fake.calls, 0);

  // A closing engine refuses the update; a live watcher rescans instead.
  ASSERT_TRUE(e.Close().has_value());
  mgr.onChange(base::Context::Background(), "home", {"a.txt"});
  EXPECT_EQ(fake.calls, 1);
  mgr.onOverflow(base::Context::Background(), "home");
  EXPECT_EQ(fake.calls, 2);
}

TEST_F(WatchTest, RefusedRescanWaitsForTheRunningScanAndRunsOnce) {
  Engine& e = Open();
  FakeRescan fake;
  fake.refusals = 3;
  volumeWatchManager mgr(e.Watch(), fake.Options());
  mgr.onOverflow(base::Context::Background(), "home");
  EXPECT_EQ(fake.calls, 4);
  EXPECT_EQ(fake.ran, 1);
}

TEST_F(WatchTest, QueuedRescanIsDroppedWhenTheWatcherIsCancelled) {
  Engine& e = Open();
  FakeRescan fake;
  fake.refusals = 1000;
  auto ctx = base::WithCancel(base::Context::Background());
  fake.on_call = [&](int n) {
    if (n == 2) ctx.cancel();
  };
  volumeWatchManager mgr(e.Watch(), fake.Options());
  mgr.onOverflow(ctx.ctx, "home");
  EXPECT_EQ(fake.calls, 2);
  EXPECT_EQ(fake.ran, 0);
}

TEST_F(WatchTest, RescanDuringABackgroundScanRunsAfterIt) {
  WriteFiles(root_, 300);
  Engine& e = Open();
  auto sub = e.Events().Subscribe();
  ASSERT_TRUE(e.Index().StartScanVolume(base::Context::Background(), "home"));
  // Whether or not the background scan still runs now, the rescan is not lost.
  volumeWatchManager mgr(e.Watch());
  mgr.onOverflow(base::Context::Background(), "home");
  ASSERT_TRUE(NextEvent(sub, "scan").has_value());
  ASSERT_TRUE(NextEvent(sub, "scan").has_value());
  EXPECT_FALSE(e.Index().GetScanStatus().Scanning);
  EXPECT_EQ(e.Index().GetScanStatus().Error, "");
}

TEST_F(WatchTest, CloseStopsARunningBackgroundScan) {
  WriteFiles(root_, 400);
  Engine& e = Open();
  ASSERT_TRUE(e.Index().StartScanVolume(base::Context::Background(), "home"));
  ASSERT_TRUE(e.Close().has_value());
  EXPECT_FALSE(e.Index().GetScanStatus().Scanning);
}

}  // namespace
}  // namespace zar::app
