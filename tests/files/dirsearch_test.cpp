// Folder search over the index: candidates, ordering, limits and subtree statistics.
#include "files/query/dirsearch.h"

#include <map>

#include <gtest/gtest.h>

#include "files/index/store.h"
#include "files/query/search.h"
#include "store_fixture.h"

namespace zar::files {
namespace {

class DirSearchTest : public testing::StoreTest {
 protected:
  void Put(std::vector<Record> recs) { ZAR_ASSERT_OK(store_->UpsertBatch(recs)); }
  std::vector<DirNode> Search(std::string_view q, int limit = 100, std::string_view volume = "") {
    auto r = SearchDirsFromStoreVolume(store_.get(), volume, q, limit);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(std::vector<DirNode>{});
  }
  static std::vector<std::string> Paths(const std::vector<DirNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.Path);
    return out;
  }
};

TEST_F(DirSearchTest, FindsMatchingFoldersWithSubtreeStats) {
  Record link = Rec("@home/Docs/Old/l.link", 5);
  link.LinkOK = true;
  link.Link = LinkIndex{"@home/x.txt", "file", "", "ok"};
  Put({Rec("@home/Docs/a.txt", 10), Rec("@home/Docs/Old/b.txt", 20), link, Rec("@home/Other/c.txt", 7)});
  auto nodes = Search("doc");
  ASSERT_EQ(Paths(nodes), (std::vector<std::string>{"@home/Docs", "@home/Docs/Old"}));
  EXPECT_EQ(nodes[0].Name, "Docs");
  EXPECT_EQ(nodes[0].Files, 3);
  EXPECT_EQ(nodes[0].Bytes, 35);
  EXPECT_EQ(nodes[0].Links, 1);
  EXPECT_EQ(nodes[1].Name, "Old");
  EXPECT_EQ(nodes[1].Files, 2);
  EXPECT_EQ(nodes[1].Bytes, 25);
  EXPECT_EQ(nodes[1].Links, 1);
}

TEST_F(DirSearchTest, FolderWithOnlySubfoldersIsFoundAndSlashMatchesAcrossSegments) {
  Put({Rec("@home/proj/src/main.c", 3), Rec("@home/docs/old/x.txt", 4)});
  auto nodes = Search("pro");
  ASSERT_EQ(Paths(nodes), (std::vector<std::string>{"@home/proj", "@home/proj/src"}));
  EXPECT_EQ(nodes[0].Files, 1);
  EXPECT_EQ(Paths(Search("DOCS/OLD")), (std::vector<std::string>{"@home/docs/old"}));
}

TEST_F(DirSearchTest, EmptyResults) {
  Put({Rec("@home/a_b/x.txt"), Rec("@home/top.txt")});
  EXPECT_TRUE(Search("   ").empty());
  EXPECT_TRUE(Search("zzz").empty());
  EXPECT_TRUE(Search("top").empty());  // a file at the top has no folder
  auto none = SearchDirsFromStoreVolume(nullptr, "", "a", 10);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  ZAR_ASSERT_OK(store_->Close());
  auto closed = SearchDirsFromStoreVolume(store_.get(), "", "a", 10);
  ASSERT_TRUE(closed.has_value()) << closed.error().Message();
  EXPECT_TRUE(closed->empty());
}

TEST_F(DirSearchTest, LikeWildcardsMatchOnlyThemselves) {
  Put({Rec("@home/a_b/x.txt", 1), Rec("@home/axb/y.txt", 2), Rec("@home/p%q/z.txt", 3), Rec("@home/pxq/w.txt", 4)});
  auto us = Search("a_b");
  ASSERT_EQ(Paths(us), (std::vector<std::string>{"@home/a_b"}));
  EXPECT_EQ(us[0].Bytes, 1);  // a_b never collects the files of axb
  EXPECT_EQ(Paths(Search("p%q")), (std::vector<std::string>{"@home/p%q"}));
}

TEST_F(DirSearchTest, VolumesAndLimits) {
  std::vector<Record> recs;
  for (int i = 0; i < 120; ++i) recs.push_back(Rec("@home/d" + std::to_string(1000 + i) + "/f.txt"));
  recs.push_back(Rec("@media/d1/f.txt", 10, "media"));
  Put(recs);
  EXPECT_EQ(Search("d", 0).size(), 100u);
  EXPECT_EQ(Search("d", 150).size(), 100u);
  EXPECT_EQ(Search("d", 5).size(), 5u);
  EXPECT_EQ(Search("d", 5)[0].Path, "@home/d1000");
  auto media = Search("d1", 100, "media");
  ASSERT_EQ(Paths(media), (std::vector<std::string>{"@media/d1"}));
  EXPECT_EQ(media[0].Files, 1);
}

TEST_F(DirSearchTest, StatsCoverManyParentsAndKeepFolderCase) {
  // More distinct parents below one root than one statement binds, and a sibling that
  // differs only in case.
  std::vector<Record> recs;
  for (int i = 0; i < 620; ++i) recs.push_back(Rec("@home/Lib/p" + std::to_string(i) + "/f.txt", 2));
  recs.push_back(Rec("@home/lib/x/g.txt", 5));
  Put(recs);
  std::map<std::string, DirNode> by;
  for (const auto& n : Search("LIB")) by[n.Path] = n;
  ASSERT_TRUE(by.contains("@home/Lib"));
  EXPECT_EQ(by["@home/Lib"].Files, 620);
  EXPECT_EQ(by["@home/Lib"].Bytes, 1240);
  ASSERT_TRUE(by.contains("@home/lib"));
  EXPECT_EQ(by["@home/lib"].Files, 1);
  EXPECT_EQ(by["@home/lib"].Bytes, 5);
}

// The folder search after a word search on the same reader takes that search's path
// rows only for the same text and while the index is as it was: a folder search of
// another text, another volume or a changed index finds its own folders.
TEST_F(DirSearchTest, AfterAWordSearchFoldersAreStillThoseOfTheirOwnText) {
  Put({Rec("@home/alpha/one.txt", 1), Rec("@home/beta/two.txt", 2), Rec("@media/alpha/x.txt", 3, "media")});
  auto searchWords = [&](std::string_view text) {
    SearchHitOpts o;
    o.Text = std::string(text);
    auto page = SearchHits(*store_, o);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
  };
  searchWords("alpha");
  EXPECT_EQ(Paths(Search("alpha")), (std::vector<std::string>{"@home/alpha"}));
  EXPECT_EQ(Paths(Search("alpha", 100, "media")), (std::vector<std::string>{"@media/alpha"}));
  EXPECT_EQ(Paths(Search("beta")), (std::vector<std::string>{"@home/beta"}));
  searchWords("alpha");
  Put({Rec("@home/alphabet/three.txt", 4)});
  EXPECT_EQ(Paths(Search("alpha")), (std::vector<std::string>{"@home/alpha", "@home/alphabet"}));
}

TEST(DirQueryRootsTest, CoveringRoots) {
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{}, {}},
      {{"a/b", "a/c"}, {"a"}},
      {{"x/y/z"}, {"x"}},
      {{"b/c", "a", "a/d", "b"}, {"a", "b"}},
      {{"a/b", "c/d", "a/b/e"}, {"a/b", "c/d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(dirQueryRoots(c.in), c.want);
  EXPECT_EQ(dirParent("/a/b/c/"), "a/b");
  EXPECT_EQ(dirParent("a"), "");
}

}  // namespace
}  // namespace zar::files
