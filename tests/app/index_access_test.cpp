// Reading the shared index: readers never create it, the first read of a never-scanned
// project scans the home volume, the record cache and its invalidation, folder reads,
// and the cache flush.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/engine.h"
#include "app/core/core.h"
#include "app/index/file_index.h"
#include "app/search/project_search.h"
#include "app/stats/project_stats.h"
#include "base/json.h"
#include "files/query/listing.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "files/index/exeinspect.h"
#include "files/scan/scanner.h"
#include "files/index/store.h"
#include "project/project.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

std::vector<std::string> Paths(const std::vector<files::Record>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r.Path);
  return out;
}

class IndexAccessTest : public ProjectTest {
 protected:
  std::string IndexFile() const { return base::Join(root_, ".zevarizov", "db", "files.sqlite"); }
};

// An engine for a reading command reads the index files read-only and reopens one
// read-write for its first write: a scan, including the one a read of a never-scanned
// project starts.
TEST_F(IndexAccessTest, ReadingEngineReadsReadOnlyAndReopensForItsFirstWrite) {
  WriteFile(base::Join(root_, "a.txt"), "alpha");
  std::string photos = Outside("photos");
  WriteFile(base::Join(photos, "p.jpg"), "jpeg");
  AddVolume("photos", photos, "sharded");
  auto reading = [&]() -> std::shared_ptr<Engine> {
    auto e = Engine::Open(root_, EngineOptions{.ForReading = true});
    EXPECT_TRUE(e.has_value()) << e.error().Message();
    return e.value_or(nullptr);
  };
  auto read_only = [](Engine& e, std::string_view volume) {
    auto lk = e.lock();
    auto st = e.core().ensureVolumeIndexLocked(volume, false);
    EXPECT_TRUE(st.has_value() && *st);
    return st && *st && (*st)->ReadOnly();
  };
  {
    auto e = reading();
    ASSERT_TRUE(e);
    auto recs = e->Index().allIndexedRecords(base::Context::Background());  // scans home first
    ASSERT_TRUE(recs.has_value()) << recs.error().Message();
    EXPECT_EQ(Paths(recs->first), std::vector<std::string>{"@home/a.txt"});
    EXPECT_FALSE(read_only(*e, "home"));
    EXPECT_TRUE(e->Index().ScanVolumeWithOptions(base::Context::Background(), "photos").second.has_value());
    ASSERT_TRUE(e->Close().has_value());
  }
  WriteFile(base::Join(root_, "b.txt"), "beta");
  WriteFile(base::Join(photos, "q.jpg"), "jpeg");
  auto e = reading();
  ASSERT_TRUE(e);
  auto recs = e->Index().allIndexedRecords(base::Context::Background());
  ASSERT_TRUE(recs.has_value()) << recs.error().Message();
  EXPECT_EQ(Paths(recs->first), (std::vector<std::string>{"@home/a.txt", "@photos/p.jpg"}));
  EXPECT_TRUE(read_only(*e, "home"));
  EXPECT_TRUE(read_only(*e, "photos"));
  for (const char* volume : {"home", "photos"}) {
    auto [totals, st] = e->Index().ScanVolumeWithOptions(base::Context::Background(), volume);
    ASSERT_TRUE(st.has_value()) << volume << ": " << st.error().Message();
    EXPECT_FALSE(read_only(*e, volume)) << volume;
  }
  recs = e->Index().allIndexedRecords(base::Context::Background());
  ASSERT_TRUE(recs.has_value()) << recs.error().Message();
  EXPECT_EQ(Paths(recs->first),
            (std::vector<std::string>{"@home/a.txt", "@home/b.txt", "@photos/p.jpg", "@photos/q.jpg"}));
  ASSERT_TRUE(e->Close().has_value());
}

TEST_F(IndexAccessTest, FirstRecordWideReadScansHomeThenCaches) {
  WriteFile(base::Join(root_, "a.txt"), "alpha");
  WriteFile(base::Join(root_, "d", "b.txt"), "beta");
  Engine& e = Open();
  {
    auto lk = e.lock();
    auto st = e.core().ensureStore(false);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, nullptr);
  }
  EXPECT_FALSE(base::Exists(IndexFile()));

  auto recs = e.Index().cachedRecords();
  ASSERT_TRUE(recs.has_value()) << recs.error().Message();
  EXPECT_EQ(Paths(*recs), (std::vector<std::string>{"@home/a.txt", "@home/d/b.txt"}));
  EXPECT_TRUE(base::Exists(IndexFile()));
  EXPECT_EQ(e.Index().GetScanStatus().Phase, "done");

  // The scan's statistics rebuild reads the index too and drops the cache when it found
  // none: once it is done, the cache is filled again for what follows.
  e.Stats().waitStatsRebuildIdle();
  ASSERT_TRUE(e.Index().cachedRecords().has_value());
  // A row written behind the engine's back is not seen until the cache is invalidated.
  ASSERT_TRUE(Shared()->Upsert(Rec("home", "@home/late.txt")).has_value());
  auto cached = e.Index().loadOrScan(base::Context::Background());
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->first.size(), 2u);
  EXPECT_EQ(cached->second.Volume, "home");
  EXPECT_EQ(cached->second.Files, 2);
  e.Index().invalidateIndexCache();
  auto fresh = e.Index().cachedRecords();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->size(), 3u);
}

TEST_F(IndexAccessTest, TryLoadOfANeverScannedIndexIsNotReady) {
  Engine& e = Open();
  auto none = e.Index().tryLoad();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->ready);
  // An index file without any scan summary is still not ready, and nothing is cached.
  ASSERT_TRUE(Shared()->Upsert(Rec("home", "@home/x.txt")).has_value());
  auto unscanned = e.Index().tryLoad();
  ASSERT_TRUE(unscanned.has_value());
  EXPECT_FALSE(unscanned->ready);
  EXPECT_TRUE(unscanned->records.empty());
  auto lk = e.lock();
  auto cache = e.Index().ensureCacheLocked();
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(Paths(*cache), std::vector<std::string>{"@home/x.txt"});
}

TEST_F(IndexAccessTest, FolderReadsAndLookupsScanANewProjectOnce) {
  WriteFile(base::Join(root_, "d", "e", "f.txt"), "x");
  Engine& e = Open();
  auto before = e.Index().indexForFolderRead();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->store, nullptr);
  EXPECT_FALSE(before->ready);

  ASSERT_TRUE(e.Index().ensureIndexForLookup(base::Context::Background()).has_value());
  EXPECT_TRUE(base::Exists(IndexFile()));
  auto after = e.Index().indexForFolderRead();
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->store, nullptr);
  EXPECT_TRUE(after->ready);
  ASSERT_TRUE(after->dirs.has_value());
  EXPECT_TRUE(after->dirs->contains("d"));
  EXPECT_TRUE(after->dirs->contains("d/e"));

  auto st = e.Index().readStore();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(*st, after->store);
}

TEST_F(IndexAccessTest, ReadStorePassesOnAFailedImplicitScan) {
  // The db folder is a file, so the index cannot be created by the scan.
  WriteFile(base::Join(root_, ".zevarizov", "db"), "not a folder");
  Engine& e = Open();
  auto st = e.Index().readStore();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message(), "index not ready");
  EXPECT_EQ(e.Index().GetScanStatus().Error, st.error().Message());
  EXPECT_FALSE(e.Index().cachedRecords().has_value());
}

TEST_F(IndexAccessTest, FlushCachePurgesWhatItIsAskedFor) {
  struct Case {
    const char* name;
    bool stats, inspect, types, all;
    bool stats_gone, types_gone;
  };
  const Case cases[] = {
      {"none means all", false, false, false, false, true, true},
      {"all", false, false, false, true, true, true},
      {"inspect only", false, true, false, false, false, false},
      {"stats and types", true, false, true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stats_file = base::Join(root_, ".zevarizov", "cache", "stats", "s.json");
    std::string types_file = base::Join(root_, ".zevarizov", "cache", "types", "t.json");
    // Each case starts from a project without an index.
    if (engine_) {
      ASSERT_TRUE(engine_->Close().has_value());
      engine_.reset();
    }
    ASSERT_TRUE(base::RemoveAll(base::Join(root_, ".zevarizov", "db")).has_value());
    Engine& e = Open();
    WriteFile(stats_file, "{}");
    WriteFile(types_file, "{}");
    ASSERT_TRUE(e.Index().FlushCache(c.stats, c.inspect, c.types, c.all).has_value());
    EXPECT_EQ(!base::Exists(stats_file), c.stats_gone);
    EXPECT_EQ(!base::Exists(types_file), c.types_gone);
    bool inspect = c.inspect || c.all || (!c.stats && !c.types);
    EXPECT_EQ(base::Exists(IndexFile()), inspect);
  }
}

TEST_F(IndexAccessTest, FlushCacheEmptiesThePersistedInspectionCache) {
  Engine& e = Open();
  files::ExecutableInspectCacheRecord rec;
  rec.PluginID = "p";
  rec.ContentDigest = "d";
  rec.ContributionID = "c";
  rec.FilePath = "@home/x.exe";
  rec.ManifestJSON = "{}";
  ASSERT_TRUE(Shared()->UpsertExecutableInspect(rec).has_value());
  ASSERT_TRUE(e.Index().FlushCache(false, true, false, false).has_value());
  auto got = Shared()->GetExecutableInspect("p", "d", "c", "@home/x.exe");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST(FileHashIdentity, PrefersTheRecordHashTrimmedAndLowerCased) {
  files::Record r;
  r.Hash = "  ABCdef \n";
  EXPECT_EQ(FileIndex::fileHashIdentity("zz", r), "abcdef");
  r.Hash = " ";
  EXPECT_EQ(FileIndex::fileHashIdentity(" FallBack ", r), "fallback");
}

// A reading command's engine runs the folder search after the page instead of beside
// it, mapped or through a small page cache; its listings are the writing engine's,
// folders, snippets and totals alike. The bodies hold far more text than that
// cache, and the large ones have their matches far from where they start.
TEST_F(IndexAccessTest, ReadingEngineListsWhatAWritingEngineLists) {
  std::string filler;
  for (int i = 0; filler.size() < (48 << 10); ++i) filler += "Plain words go on here, line " + std::to_string(i) + ". ";
  for (int i = 0; i < 40; ++i) {
    std::string dir = i % 2 ? "needle-notes" : "other";
    std::string body = i % 3 ? filler + "A needle is found late. " + filler : "A short needle note " + std::to_string(i);
    WriteFile(base::Join(root_, dir, "n" + std::to_string(i) + ".txt"), body);
  }
  OpenScanned();
  auto listing = [](Engine& e, std::string_view query) {
    files::BrowseOpts o;
    o.Count = true;
    auto got = e.Search().SearchModeOpts(testing::Bg(), query, "words", "", {}, o);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got ? json::Encode(*got).value_or("") : std::string();
  };
  const std::vector<std::string> queries = {"needle", "needle-notes", "late", "plain words", "nothing-like-it"};
  std::vector<std::string> want;
  for (const auto& q : queries) want.push_back(listing(*engine_, q));
  ASSERT_TRUE(engine_->Close().has_value());
  engine_.reset();
  EXPECT_NE(want[0].find("found late"), std::string::npos);
  EXPECT_NE(want[1].find("\"dirs\":[{"), std::string::npos) << want[1];

  for (bool once : {false, true}) {
    auto reading = Engine::Open(root_, EngineOptions{.ForReading = true, .ReadsPagesOnce = once});
    ASSERT_TRUE(reading.has_value()) << reading.error().Message();
    engine_ = *reading;
    for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(listing(*engine_, queries[i]), want[i]) << queries[i];
    {
      auto lk = engine_->lock();
      auto st = engine_->core().ensureVolumeIndexLocked("home", false);
      ASSERT_TRUE(st.has_value() && *st);
      EXPECT_TRUE((*st)->ReadOnly());
    }
    ASSERT_TRUE(engine_->Close().has_value());
    engine_.reset();
  }
}

}  // namespace
}  // namespace zar::app
