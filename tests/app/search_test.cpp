// Engine search: the blank and empty queries, the k-way merge over the shared index and
// a shard against the sorted union, the paging rules, totals and cancellation.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/engine.h"
#include "app/core/core.h"
#include "app/search/project_search.h"
#include "base/json.h"
#include "base/strings.h"
#include "files/query/listing.h"
#include "files/query/query.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

// 300 files named note-000..note-299: even numbers in home, odd ones in the sharded
// volume "vol", with sizes that interleave differently from the names.
class SearchTest : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    AddVolume("vol", Outside("vol"), "sharded");
    Open();
    auto shared = Shared();
    std::shared_ptr<files::Store> shard;
    {
      auto lk = engine_->lock();
      shard = engine_->core().ensureVolumeIndexLocked("vol", true).value();
    }
    std::vector<files::Record> home_recs, vol_recs;
    for (int i = 0; i < 300; ++i) {
      std::string num = std::to_string(i);
      std::string name = "note-" + std::string(3 - num.size(), '0') + num + ".txt";
      bool home = i % 2 == 0;
      files::Record r = Rec(home ? "home" : "vol", std::string(home ? "@home/" : "@vol/") + name);
      r.Extension = ".txt";
      r.Size = (i * 37) % 301;
      (home ? home_recs : vol_recs).push_back(r);
    }
    ASSERT_TRUE(shared->UpsertBatch(home_recs).has_value());
    ASSERT_TRUE(shard->UpsertBatch(vol_recs).has_value());
    MarkScanned(*shared, "home", 150);
    MarkScanned(*shard, "vol", 150);
    all_ = home_recs;
    all_.insert(all_.end(), vol_recs.begin(), vol_recs.end());
  }

  std::vector<std::string> Names(const std::vector<files::Record>& recs) {
    std::vector<std::string> out;
    for (const auto& r : recs) out.push_back(r.Name);
    return out;
  }

  std::vector<files::Record> all_;
};

TEST_F(SearchTest, PagesOfTheMergeEqualRowsOfTheSortedUnion) {
  struct Case {
    std::string sort, order;
    int offset, limit;
  };
  for (const Case& c : {Case{"", "", 100, 100}, Case{"", "desc", 0, 7}, Case{"size", "desc", 200, 100},
                        Case{"size", "", 95, 10}}) {
    SCOPED_TRACE(c.sort + " " + c.order + " " + std::to_string(c.offset));
    std::vector<files::Record> expect = all_;
    bool desc = c.order == "desc";
    std::sort(expect.begin(), expect.end(), [&](const files::Record& a, const files::Record& b) {
      if (c.sort == "size" && a.Size != b.Size) return desc ? a.Size > b.Size : a.Size < b.Size;
      if (c.sort != "size" && a.Name != b.Name) return desc ? a.Name > b.Name : a.Name < b.Name;
      return a.Path < b.Path;
    });
    files::BrowseOpts o;
    o.Sort = c.sort;
    o.Order = c.order;
    o.Offset = c.offset;
    o.Limit = c.limit;
    auto got = engine_->Search().SearchModeOpts(base::Context::Background(), "note", "", "", {}, o);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    std::vector<files::Record> want(expect.begin() + c.offset,
                                    expect.begin() + std::min<size_t>(expect.size(), c.offset + c.limit));
    EXPECT_EQ(Names(got->Files), Names(want));
    EXPECT_EQ(got->Offset, c.offset);
    EXPECT_EQ(got->Truncated, static_cast<size_t>(c.offset + c.limit) < expect.size());
    EXPECT_EQ(got->TotalFiles, 0);
  }
}

TEST_F(SearchTest, LimitAndOffsetOutsideTheirRangeAndOneStore) {
  files::BrowseOpts o;
  o.Offset = -5;
  for (int limit : {0, -1, 101}) {
    o.Limit = limit;
    auto got = engine_->Search().SearchModeOpts(base::Context::Background(), "note", "words", "", {}, o);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Files.size(), 100u);
    EXPECT_EQ(got->Offset, 0);
    EXPECT_EQ(got->Files.front().Name, "note-000.txt");
  }
  // One store (the shard alone): its own paged query, files carry their volume.
  o.Limit = 10;
  o.Offset = 70;
  auto one = engine_->Search().SearchModeOpts(base::Context::Background(), "note", "words", "", {"vol"}, o);
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  ASSERT_EQ(one->Files.size(), 10u);
  EXPECT_EQ(one->Files[0].Path, "@vol/note-141.txt");
  EXPECT_EQ(one->Files[0].Volume, "vol");
  EXPECT_TRUE(one->Truncated);
}

TEST_F(SearchTest, CountSetsTotalAndTruncatedAtOneHundred) {
  files::BrowseOpts o;
  o.Count = true;
  o.Limit = 5;
  struct Case {
    std::string query;
    int total;
    bool truncated;
  };
  // note-0 matches note-000..note-099: exactly 100; note-1 adds nothing beyond 100 either.
  for (const Case& c : {Case{"note", 300, true}, Case{"note-0", 100, false}, Case{"note-00", 10, false}}) {
    SCOPED_TRACE(c.query);
    auto got = engine_->Search().SearchModeOpts(base::Context::Background(), c.query, "", "", {}, o);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->TotalFiles, c.total);
    EXPECT_EQ(got->Truncated, c.truncated);
    EXPECT_EQ(engine_->Search().SearchHitCount(base::Context::Background(), c.query, "", "", {}).value(), c.total);
  }
  EXPECT_EQ(engine_->Search().SearchHitCount(base::Context::Background(), "note", "", "", {"home"}).value(), 150);
}

TEST_F(SearchTest, BlankQueriesAndModesWithoutVectorIndex) {
  for (std::string_view q : {"", "   "}) {
    auto got = engine_->Search().SearchModeOpts(base::Context::Background(), q, "", "", {}, {});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(json::Encode(*got).value(), R"({"dir":"","dirs":[],"files":[]})");
  }
  // Without a vector index "both" is the word search and "meaning" finds nothing; an
  // extension term alone runs the word search in "meaning".
  files::BrowseOpts o;
  o.Count = true;
  auto both = engine_->Search().SearchModeOpts(base::Context::Background(), "note-00", "Both", "", {}, o);
  ASSERT_TRUE(both.has_value()) << both.error().Message();
  EXPECT_EQ(both->Files.size(), 10u);
  EXPECT_EQ(both->TotalFiles, 10);
  auto meaning = engine_->Search().SearchModeOpts(base::Context::Background(), "note", "meaning", "", {}, o);
  ASSERT_TRUE(meaning.has_value()) << meaning.error().Message();
  EXPECT_TRUE(meaning->Files.empty());
  auto ext = engine_->Search().SearchModeOpts(base::Context::Background(), "type:txt", "meaning", "", {}, o);
  ASSERT_TRUE(ext.has_value()) << ext.error().Message();
  EXPECT_EQ(ext->TotalFiles, 300);
  EXPECT_EQ(ext->Files.size(), 100u);
}

TEST_F(SearchTest, FoldersOfAPureTextQueryAndBadQueries) {
  {
    auto shared = Shared();
    files::Record r = Rec("home", "@home/notes-dir/a.md");
    ASSERT_TRUE(shared->Upsert(r).has_value());
  }
  auto got = engine_->Search().SearchModeOpts(base::Context::Background(), "notes-dir", "", "", {}, {});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->Dirs.size(), 1u);
  EXPECT_EQ(got->Dirs[0].Path, "@home/notes-dir");
  auto typed = engine_->Search().SearchModeOpts(base::Context::Background(), "notes-dir type:md", "", "", {}, {});
  ASSERT_TRUE(typed.has_value());
  EXPECT_TRUE(typed->Dirs.empty());
  auto bad = engine_->Search().SearchModeOpts(base::Context::Background(), "size:abc", "", "", {}, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().As<files::QueryError>(), nullptr);
}

TEST_F(SearchTest, CancelledContextStopsTheSearch) {
  auto cc = base::WithCancel(base::Context::Background());
  cc.cancel();
  auto got = engine_->Search().SearchModeOpts(cc.ctx, "note", "", "", {}, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::ErrCanceled));
  auto n = engine_->Search().SearchHitCount(cc.ctx, "note", "", "", {});
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(base::ErrCanceled));
}

}  // namespace
}  // namespace zar::app
