// Recent files across stores, the activity view with its cohort and cached counts, the
// sample list order and the top-folder keys.
#include <gtest/gtest.h>

#include "app/engine.h"
#include "app/activity/project_activity.h"
#include "app/core/core.h"
#include "app/reads.h"
#include "files/index/record.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

ActivityItem Item(std::string path, int64_t at) { return ActivityItem{"added", std::move(path), "n", base::Time::FromUnix(at), 1}; }

std::vector<std::string> Paths(const std::vector<ActivityItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.Path);
  return out;
}

TEST(ActivitySamples, NewestFirstThenPathAndAtMostEight) {
  std::vector<ActivityItem> s;
  for (int i = 0; i < 8; ++i) s = insertActivitySample(std::move(s), Item("p" + std::to_string(i), 100 + i));
  s = insertActivitySample(std::move(s), Item("b", 105));
  s = insertActivitySample(std::move(s), Item("a", 105));
  EXPECT_EQ(Paths(s), (std::vector<std::string>{"p7", "p6", "a", "b", "p5", "p4", "p3", "p2"}));
  // Older than the eighth, or at its very instant: dropped.
  EXPECT_EQ(insertActivitySample(s, Item("old", 50)), s);
  EXPECT_EQ(insertActivitySample(s, Item("0", 102)), s);
  // Later than the eighth: the last one falls off.
  auto t = insertActivitySample(s, Item("new", 200));
  EXPECT_EQ(t.size(), 8u);
  EXPECT_EQ(t.front().Path, "new");
  EXPECT_EQ(t.back().Path, "p3");
}

TEST(ActivityFolders, TopFolderKeysPerVolume) {
  struct Case {
    std::string volume, path, key;
  };
  for (const Case& c : {Case{"home", "a.txt", "@home/a.txt"}, Case{"", "@home/docs/x/y.md", "@home/docs"},
                        Case{"home", "", "."}, Case{"vol", "@vol/d1/d2/f.txt", "@vol/d1"},
                        Case{"vol", "/", "@vol"}}) {
    files::Record r;
    r.Volume = c.volume;
    r.Path = c.path;
    EXPECT_EQ(topFolder(r), c.key) << c.volume << " " << c.path;
  }
  std::map<std::string, DirStat> m;
  files::Record r;
  r.Volume = "vol";
  r.Path = "d1/f";
  bumpActivityFolder(m, 10, r);
  bumpActivityFolder(m, 5, r);
  EXPECT_EQ(m["@vol/d1"], (DirStat{"@vol/d1", 15, 2}));
}

TEST_F(ProjectTest, RecentMergesStoresByFirstSeenThenPath) {
  AddVolume("vol", Outside("vol"), "sharded");
  Engine& e = Open();
  auto shared = Shared();
  std::shared_ptr<files::Store> shard;
  {
    auto lk = e.lock();
    shard = e.core().ensureVolumeIndexLocked("vol", true).value();
  }
  auto at = base::Time::FromUnix(1700000500);
  auto h = Rec("home", "@home/z.txt");
  h.FirstSeen = at;
  auto v = Rec("vol", "@vol/a.txt");
  v.FirstSeen = at;
  std::vector<files::Record> many;
  for (int i = 0; i < 120; ++i) many.push_back(Rec("home", "@home/old" + std::to_string(i)));
  ASSERT_TRUE(shared->UpsertBatch(many).has_value());
  ASSERT_TRUE(shared->Upsert(h).has_value());
  ASSERT_TRUE(shard->Upsert(v).has_value());
  MarkScanned(*shared, "home");

  auto two = e.Activity().Recent(base::Context::Background(), 2);
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Path, "@home/z.txt");
  EXPECT_EQ((*two)[1].Path, "@vol/a.txt");
  for (int limit : {0, -1, 500}) EXPECT_EQ(e.Activity().Recent(base::Context::Background(), limit).value().size(), 100u);
}

TEST_F(ProjectTest, ActivityCountsAfterTheCohortAndCachesUntilAScan) {
  Engine& e = Open();
  auto shared = Shared();
  base::Time now = base::Time::Now();
  std::vector<files::Record> cohort;
  for (int i = 0; i < 5; ++i) {
    auto r = Rec("home", "@home/import/f" + std::to_string(i));
    r.FirstSeen = now.Add(-std::chrono::hours(1)).Add(std::chrono::milliseconds(500 * i));
    r.Modified = r.FirstSeen.Add(-std::chrono::hours(24 * 30));
    cohort.push_back(r);
  }
  ASSERT_TRUE(shared->UpsertBatch(cohort).has_value());
  MarkScanned(*shared, "home");

  // A single scan is the cohort: nothing counts as added.
  auto first = e.Activity().Activity(base::Context::Background());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Added, 0);
  EXPECT_EQ(first->Changed, 0);
  EXPECT_TRUE(first->Samples.empty());
  EXPECT_EQ(first->Since.Second(), 0);

  auto later = Rec("home", "@home/new/x.txt");
  later.FirstSeen = now.Add(-std::chrono::minutes(1));
  later.Modified = later.FirstSeen;
  later.Size = 7;
  ASSERT_TRUE(shared->Upsert(later).has_value());

  // Within the same window minute the cached counts answer.
  auto cached = e.Activity().Activity(base::Context::Background()).value();
  if (cached.Since == first->Since) {
    EXPECT_EQ(cached.Added, 0);
  }
  {
    auto lk = e.lock();
    e.Activity().dropActivityCachesLocked();
  }
  auto fresh = e.Activity().Activity(base::Context::Background());
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  EXPECT_EQ(fresh->Added, 1);
  ASSERT_EQ(fresh->Samples.size(), 1u);
  EXPECT_EQ(fresh->Samples[0].Path, "@home/new/x.txt");
  EXPECT_EQ(fresh->Samples[0].Kind, "added");
  ASSERT_EQ(fresh->Folders.size(), 1u);
  EXPECT_EQ(fresh->Folders[0], (DirStat{"@home/new", 7, 1}));
}

}  // namespace
}  // namespace zar::app
