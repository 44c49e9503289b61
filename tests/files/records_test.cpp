// Recent, canvas and typed-document reads and broken references per article.
#include "files/query/records.h"

#include <gtest/gtest.h>

#include "files/index/refcheck.h"
#include "store_fixture.h"

namespace zar::files {
namespace {

class RecordsTest : public testing::StoreTest {
 protected:
  void Put(std::vector<Record> recs) { ZAR_ASSERT_OK(store_->UpsertBatch(recs)); }
  static std::vector<std::string> Paths(const std::vector<Record>& recs) {
    std::vector<std::string> out;
    for (const auto& r : recs) out.push_back(r.Path);
    return out;
  }
  static Record Seen(std::string path, int64_t sec) {
    Record r = Rec(std::move(path));
    r.FirstSeen = base::Time::FromUnix(sec);
    return r;
  }
  static Record Typed(std::string path, int64_t modified_sec, std::string body = "") {
    Record r = Rec(std::move(path));
    r.Modified = base::Time::FromUnix(modified_sec);
    if (!body.empty()) {
      r.IndexText = std::move(body);
      r.IndexTextOK = true;
    }
    return r;
  }
  TypedPage Typed(std::string_view ext, std::string query, int offset = 0, int limit = 0) {
    TypedListOpts o;
    o.Query = std::move(query);
    o.Offset = offset;
    o.Limit = limit;
    auto r = TypedRecords(*store_, ext, o);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(TypedPage{});
  }
};

TEST_F(RecordsTest, RecentNewestFirstWithPathTies) {
  Record link = Seen("@home/c.link", 300);
  link.LinkOK = true;
  link.Link = LinkIndex{"@home/a.txt", "file", "", "ok"};
  Put({Seen("@home/a.txt", 100), Seen("@home/z.txt", 300), Seen("@home/b.txt", 300), link});
  auto got = RecentRecords(*store_, 3);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Paths(*got), (std::vector<std::string>{"@home/b.txt", "@home/c.link", "@home/z.txt"}));
  EXPECT_TRUE((*got)[1].LinkOK);

  ZAR_ASSERT_OK(store_->Close());
  auto none = RecentRecords(*store_, 0);  // no query, so the closed store is never touched
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto failed = RecentRecords(*store_, 5);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message().rfind("recent records: ", 0), 0u) << failed.error().Message();
}

TEST_F(RecordsTest, CanvasesByExtensionWithoutLinksOrExcludedVolumes) {
  Record upper = Rec("@home/b/Board.CANVAS");
  upper.Extension = ".CANVAS";
  Record link = Rec("@home/link.canvas");
  link.Symlink = true;
  Put({Rec("@home/a.canvas"), upper, link, Rec("@home/notes.md"), Rec("@work/w.canvas", 1, "work")});
  auto all = CanvasRecords(*store_, {});
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_EQ(Paths(*all), (std::vector<std::string>{"@home/a.canvas", "@home/b/Board.CANVAS", "@work/w.canvas"}));
  auto no_home = CanvasRecords(*store_, {""});
  ASSERT_TRUE(no_home.has_value());
  EXPECT_EQ(Paths(*no_home), (std::vector<std::string>{"@work/w.canvas"}));
}

TEST_F(RecordsTest, TypedPagesTotalsAndFilters) {
  std::vector<Record> recs;
  for (int i = 0; i < 8; ++i) recs.push_back(Typed("@home/d/n" + std::to_string(i) + ".article", 1000 + i));
  recs.push_back(Typed("@home/d/other.md", 5000));
  Record link = Typed("@home/d/ln.article", 6000);
  link.Symlink = true;
  recs.push_back(link);
  Put(recs);

  TypedPage all = Typed("", "");  // limit 0, offset 0: everything
  EXPECT_EQ(all.Total, 8);
  ASSERT_EQ(all.Records.size(), 8u);
  EXPECT_EQ(all.Records[0].Path, "@home/d/n7.article");  // newest modified first

  TypedPage rest = Typed("  .ARTICLE ", "", 5, 0);
  EXPECT_EQ(rest.Total, 8);
  EXPECT_EQ(Paths(rest.Records), (std::vector<std::string>{"@home/d/n2.article", "@home/d/n1.article",
                                                           "@home/d/n0.article"}));
  TypedPage page = Typed(".article", "", -4, 2);
  EXPECT_EQ(page.Total, 8);
  EXPECT_EQ(Paths(page.Records), (std::vector<std::string>{"@home/d/n7.article", "@home/d/n6.article"}));
}

TEST_F(RecordsTest, TypedQueryMatchesNamePathOrBodyAndEscapes) {
  Put({Typed("@home/x/alpha.note", 1), Typed("@home/q/beta.note", 2, "zebra stripes"),
       Typed("@home/x/a_b.note", 3), Typed("@home/x/axb.note", 4), Typed("@home/x/it's.o'k", 5)});
  auto paths = [&](std::string q) { return Paths(Typed(".note", q).Records); };
  EXPECT_EQ(paths("a"), (std::vector<std::string>{"@home/x/axb.note", "@home/x/a_b.note", "@home/q/beta.note",
                                                  "@home/x/alpha.note"}));  // one character, name or path
  EXPECT_EQ(paths("zebra"), (std::vector<std::string>{"@home/q/beta.note"}));  // body word
  EXPECT_EQ(paths("Q/"), (std::vector<std::string>{"@home/q/beta.note"}));     // path
  EXPECT_EQ(paths("a_b"), (std::vector<std::string>{"@home/x/a_b.note"}));
  EXPECT_EQ(Typed(".note", "%").Total, 0);
  EXPECT_EQ(Paths(Typed(".o'k", "").Records), (std::vector<std::string>{"@home/x/it's.o'k"}));
  EXPECT_EQ(Typed("x' OR '1'='1", "").Total, 0);
}

TEST_F(RecordsTest, BrokenCountsKeyedByRelativePath) {
  auto art = [](std::string path, std::string volume, int refs) {
    Record r = Rec(std::move(path), 1, std::move(volume));
    for (int i = 0; i < refs; ++i) r.ArticleRefs.push_back(ArticleRef{"b" + std::to_string(i), "@gone/x" + std::to_string(i)});
    r.ArticleRefsOK = true;
    return r;
  };
  Put({art("@home/notes/a.article", "home", 2), art("@work/notes/a.article", "work", 3),
       art("@home/notes/b.article", "home", 1), art("@home/notes/clean.article", "home", 0)});
  RefCheckEnv env;  // no volumes: every target is broken

  auto none = BrokenArticleCounts(*store_, &env, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // A bare path asks for that relative path in every volume: one shared count.
  auto bare = BrokenArticleCounts(*store_, &env, {"notes/a.article", "notes/clean.article"});
  ASSERT_TRUE(bare.has_value()) << bare.error().Message();
  EXPECT_EQ(*bare, (std::map<std::string, int>{{"notes/a.article", 5}}));

  auto both = BrokenArticleCounts(*store_, nullptr, {"@home/notes/a.article", "@work/notes/a.article"});
  ASSERT_TRUE(both.has_value()) << both.error().Message();
  EXPECT_EQ(*both, (std::map<std::string, int>{{"notes/a.article", 5}}));

  // A volume path asks for that article alone, still keyed without its volume.
  auto work = BrokenArticleCounts(*store_, nullptr, {"@work/notes/a.article"});
  ASSERT_TRUE(work.has_value()) << work.error().Message();
  EXPECT_EQ(*work, (std::map<std::string, int>{{"notes/a.article", 3}}));
}

TEST(TypedWhereTest, Condition) {
  EXPECT_EQ(typedWhere(" "), "LOWER(extension) = '.article' AND symlink = 0");
  EXPECT_EQ(typedWhere(".A'b"), "LOWER(extension) = '.a''b' AND symlink = 0");
  auto [sql, args] = typedListWhere(".note", "x");
  EXPECT_EQ(args.size(), 3u);
  EXPECT_NE(sql.find("files_fts MATCH ?"), std::string::npos);
  EXPECT_TRUE(typedListWhere(".note", "").second.empty());
}

}  // namespace
}  // namespace zar::files
