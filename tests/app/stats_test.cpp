// The statistics room: the disk cache by identity, the stale copy during scans, the
// exclusions, and the coalescing background rebuild.
#include "app/stats/project_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/fsutil.h"
#include "files/query/media_library.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

class StatsRoomTest : public ProjectTest {
 protected:
  std::string CacheDir() { return base::Join(root_, ".zevarizov", "cache", "stats"); }
  size_t CacheFiles() {
    auto names = base::ReadDirNames(CacheDir());
    return names ? names->size() : 0;
  }
};

TEST_F(StatsRoomTest, ComputesCachesAndSharesIdentityAcrossExclusionOrder) {
  WriteFile(base::Join(root_, "a.md"), "alpha\n");
  WriteFile(base::Join(root_, "img/p.jpg"), "not really a jpeg");
  Engine& e = Open();
  auto s = e.Stats().stats(base::Context::Background(), {}, false);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Files, 2);
  auto id = e.Stats().statsCacheIdentityAll({});
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 64u);

  auto ab = e.Stats().statsCacheIdentityAll({"a", "b"});
  auto ba = e.Stats().statsCacheIdentityAll({"b", "a"});
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  EXPECT_NE(*ab, *id);

  // A file stored for another identity is a miss.
  ASSERT_TRUE(base::WriteFileAtomic(statsCachePath(root_, "f00"), R"({"identity":"other","stats":{}})").has_value());
  auto foreign = loadCachedStats(root_, "f00");
  ASSERT_TRUE(foreign.has_value());
  EXPECT_FALSE(foreign->has_value());
}

TEST_F(StatsRoomTest, WritingOneIdentityRemovesTheOthers) {
  stats::Statistics s;
  ASSERT_TRUE(persistCachedStats(root_, "aaa", s).has_value());
  ASSERT_TRUE(persistCachedStats(root_, "bbb", s).has_value());
  EXPECT_EQ(CacheFiles(), 1u);
  EXPECT_TRUE(base::Exists(statsCachePath(root_, "bbb")));
  auto hit = loadCachedStats(root_, "bbb");
  ASSERT_TRUE(hit.has_value());
  EXPECT_TRUE(hit->has_value());
}

TEST_F(StatsRoomTest, MediaKindsAndFormatsComeFromTheStatistics) {
  WriteFile(base::Join(root_, "img/p.jpg"), "x");
  WriteFile(base::Join(root_, "img/q.png"), "yy");
  Engine& e = Open();
  files::MediaOpts opts;
  opts.Kind = "sounds";
  auto sounds = e.Reads().Media(base::Context::Background(), opts);
  ASSERT_TRUE(sounds.has_value()) << sounds.error().Message();
  ASSERT_EQ(sounds->Kinds.size(), 4u);
  EXPECT_EQ(sounds->Kinds[0].ID, "image");
  EXPECT_EQ(sounds->Kinds[0].Files, 2);
  EXPECT_EQ(sounds->Kinds[0].Bytes, 3);
  EXPECT_EQ(sounds->Kinds[2].Files, 0);
  opts.Kind = "image";
  auto images = e.Reads().Media(base::Context::Background(), opts);
  ASSERT_TRUE(images.has_value());
  ASSERT_EQ(images->Formats.size(), 2u);
  EXPECT_EQ(images->Formats[0].ID, "jpeg");
  EXPECT_EQ(images->Formats[1].ID, "png");
}

TEST_F(StatsRoomTest, NothingStartsAfterClose) {
  Engine& e = Open();
  ProjectStats& st = e.Stats();
  ASSERT_TRUE(e.Close().has_value());
  const uint64_t before = st.rebuildRuns();
  st.scheduleStatsRebuild();
  st.WarmStatsCache();
  st.waitStatsRebuildIdle();
  EXPECT_EQ(st.rebuildRuns(), before);
}

}  // namespace
}  // namespace zar::app
