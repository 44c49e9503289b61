// Volume scans through the engine: the index and scan summary they write, the scan
// state and its events, one scan at a time, the volume checks, and the directory set.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "app/engine.h"
#include "app/core/core.h"
#include "app/errors.h"
#include "app/events/hub.h"
#include "app/index/file_index.h"
#include "applog/log.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "files/scan/scanner.h"
#include "files/index/store.h"
#include "project/project.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;
using namespace std::chrono_literals;

template <class T>
std::vector<T> Drain(const Subscription<T>& sub) {
  std::vector<T> out;
  while (auto v = sub.Events->TryReceive()) out.push_back(std::move(*v));
  return out;
}

// Waits (bounded) for the next event of a subscription.
template <class T>
std::optional<T> Next(const Subscription<T>& sub) {
  auto deadline = base::WithTimeout(base::Context::Background(), 30s);
  auto v = sub.Events->Receive(deadline.ctx);
  deadline.cancel();
  return v;
}

std::set<std::string> Dirs(Engine& e) {
  auto r = e.Index().indexForFolderRead();
  EXPECT_TRUE(r.has_value());
  return r && r->dirs ? *r->dirs : std::set<std::string>{};
}

TEST_F(ProjectTest, ScanFillsTheIndexAndPublishesStateThenIndexEvent) {
  WriteFile(base::Join(root_, "a.txt"), "alpha");
  WriteFile(base::Join(root_, "d", "b.md"), "# beta");
  Engine& e = Open();
  auto scans = e.Events().SubscribeScan();
  auto index = e.Events().Subscribe();

  auto [totals, st] = e.Index().ScanVolumeWithOptions(base::Context::Background(), "home");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(totals.Files, 2);

  auto store = Shared();
  auto all = store->All();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);
  auto meta = store->MetaVolume("home");
  ASSERT_TRUE(meta.has_value() && meta->has_value());
  EXPECT_EQ((*meta)->Files, 2);

  ScanStatus final_state = e.Index().GetScanStatus();
  EXPECT_FALSE(final_state.Scanning);
  EXPECT_EQ(final_state.Phase, "done");
  EXPECT_EQ(final_state.Files, 2);
  EXPECT_EQ(final_state.Total, final_state.Files);
  EXPECT_TRUE(final_state.StartedAt.has_value());
  EXPECT_TRUE(final_state.FinishedAt.has_value());
  EXPECT_TRUE(final_state.Error.empty());
  EXPECT_FALSE(e.Index().scanRunning());

  // The queue keeps its first 8 records; the final state is among them for so small a
  // scan, and it is the last one published.
  auto states = Drain(scans);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().Phase, "done");
  EXPECT_FALSE(states.back().Scanning);

  auto events = Drain(index);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Reason, "scan");
  EXPECT_EQ(events[0].Files, 2);
  EXPECT_EQ(events[0].Directories, totals.Directories);
  EXPECT_EQ(events[0].ScannedAt, totals.ScannedAt);
  EXPECT_TRUE(events[0].Paths.empty());
}

TEST_F(ProjectTest, OnlyOneScanRunsAtATime) {
  WriteFile(base::Join(root_, "a.txt"), "alpha");
  Engine& e = Open();
  auto index = e.Events().Subscribe();
  std::optional<base::Time> started;
  {
    // The background scan waits for the main lock, so it is still running below.
    auto held = e.lock();
    ASSERT_TRUE(e.Index().StartScanVolume(base::Context::Background(), "home"));
    started = e.Index().GetScanStatus().StartedAt;
    EXPECT_TRUE(e.Index().scanRunning());
    EXPECT_FALSE(e.Index().StartScanVolume(base::Context::Background(), "home"));
    auto [totals, st] = e.Index().ScanVolumeWithOptions(base::Context::Background(), "home");
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrScanRunning));
    EXPECT_EQ(totals.Files, 0);
    EXPECT_EQ(e.Index().GetScanStatus().StartedAt, started);
  }
  auto ev = Next(index);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Reason, "scan");
  EXPECT_EQ(e.Index().GetScanStatus().StartedAt, started);
  // The claim is free again once the scan ended.
  auto [totals, st] = e.Index().ScanVolumeWithOptions(base::Context::Background(), "home");
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(totals.Files, 1);
}

TEST_F(ProjectTest, ScanOfAnUnusableVolumeRecordsTheError) {
  std::string gone = Outside("gone", false);
  AddVolume("ext", gone);
  AddVirtual("vv", "plugin:zip", "@home/archives");
  Engine& e = Open();
  auto index = e.Events().Subscribe();
  struct Case {
    const char* id;
    std::string want;
  };
  const Case cases[] = {
      {"nope", "unknown volume: \"nope\""},
      {"ext", "volume \"ext\": path \"" + gone + "\" does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto [totals, st] = e.Index().ScanVolumeWithOptions(base::Context::Background(), c.id);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(totals.Files, 0);
    ScanStatus s = e.Index().GetScanStatus();
    EXPECT_FALSE(s.Scanning);
    EXPECT_EQ(s.Phase, "done");
    EXPECT_EQ(s.Error, c.want);
  }

  // A virtual volume without limits finishes at once, without an index event.
  auto [totals, st] = e.Index().ScanVolumeWithOptions(base::Context::Background(), "vv");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(totals.Files, 0);
  EXPECT_FALSE(totals.ScannedAt.IsZero());
  EXPECT_EQ(e.Index().GetScanStatus().Phase, "done");
  EXPECT_TRUE(e.Index().GetScanStatus().Error.empty());
  EXPECT_TRUE(Drain(index).empty());
}

TEST_F(ProjectTest, HomeScanReplacesHomeFoldersAndKeepsOtherVolumes) {
  std::string ext = Outside("ext");
  WriteFile(base::Join(ext, "x", "y.txt"), "y");
  WriteFile(base::Join(root_, "d", "e", "f.txt"), "f");
  AddVolume("ext", ext);
  Engine& e = Open();
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(base::Context::Background(), "home").second.has_value());
  EXPECT_EQ(Dirs(e), (std::set<std::string>{"d", "d/e"}));
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(base::Context::Background(), "ext").second.has_value());
  EXPECT_EQ(Dirs(e), (std::set<std::string>{"@ext/x", "d", "d/e"}));

  ASSERT_TRUE(base::RemoveAll(base::Join(root_, "d", "e")).has_value());
  ASSERT_TRUE(base::RemoveAll(base::Join(ext, "x")).has_value());
  WriteFile(base::Join(ext, "z", "w.txt"), "w");
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(base::Context::Background(), "home").second.has_value());
  EXPECT_EQ(Dirs(e), (std::set<std::string>{"@ext/x", "d"}));
  // Another volume's scan adds its folders and removes none of its earlier ones.
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(base::Context::Background(), "ext").second.has_value());
  EXPECT_EQ(Dirs(e), (std::set<std::string>{"@ext/x", "@ext/z", "d"}));
}

TEST_F(ProjectTest, ShardedVolumeScanWritesItsOwnIndex) {
  std::string ext = Outside("ext");
  WriteFile(base::Join(ext, "n.txt"), "n");
  AddVolume("ext", ext, "sharded");
  Engine& e = Open();
  auto [totals, st] = e.Index().ScanVolumeWithOptions(base::Context::Background(), "ext");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(totals.Files, 1);
  std::shared_ptr<files::Store> shard;
  {
    auto lk = e.lock();
    shard = e.core().ensureVolumeIndexLocked("ext", false).value();
  }
  ASSERT_NE(shard, nullptr);
  auto rows = shard->AllVolume("ext");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Path, "@ext/n.txt");
  EXPECT_EQ(Shared()->Count().value(), 0);
}

TEST_F(ProjectTest, ForeignProjectFolderInAVolumeIsLoggedOnce) {
  std::string ext = Outside("ext");
  WriteFile(base::Join(ext, ".zevarizov", "config.toml"), "");
  WriteFile(base::Join(ext, "a.txt"), "a");
  AddVolume("ext", ext);
  Engine& e = Open();
  auto log = applog::Open(project::Dir(root_));
  ASSERT_TRUE(log.has_value());
  e.SetLog(*log);
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(base::Context::Background(), "ext").second.has_value());
  e.SetLog(nullptr);
  ASSERT_TRUE((*log)->Close().has_value());
  auto text = base::ReadFileLimited(applog::LivePath(project::Dir(root_)), 1 << 20).value();
  size_t at = text.find("skipping foreign .zevarizov subtree");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.find("skipping foreign .zevarizov subtree", at + 1), std::string::npos);
  EXPECT_NE(text.find("ext"), std::string::npos);
}

}  // namespace
}  // namespace zar::app
