// Index-backed folder listing: grouped subtree statistics, direct files, known folders,
// escaping and volumes.
#include "files/query/folder_listing.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "files/index/errors.h"
#include "files/index/store.h"
#include "store_fixture.h"

namespace zar::files {
namespace {

class FolderListingTest : public testing::StoreTest {
 protected:
  void Put(std::vector<Record> recs) { ZAR_ASSERT_OK(store_->UpsertBatch(recs)); }
  static Record Link(std::string path, int64_t size) {
    Record r = Rec(std::move(path), size);
    r.LinkOK = true;
    r.Link = LinkIndex{"@home/t.txt", "file", "", "ok"};
    return r;
  }
  Listing List(std::string_view dir, const KnownDirs& known = {}, BrowseOpts opts = {}) {
    auto l = FolderListing(*store_, dir, known, opts);
    EXPECT_TRUE(l.has_value()) << l.error().Message();
    return l.value_or(Listing{});
  }
  static std::vector<std::string> DirNames(const Listing& l) {
    std::vector<std::string> out;
    for (const auto& d : l.Dirs) out.push_back(d.Name);
    return out;
  }
  static std::vector<std::string> FilePaths(const Listing& l) {
    std::vector<std::string> out;
    for (const auto& f : l.Files) out.push_back(f.Path);
    return out;
  }
};

TEST_F(FolderListingTest, RootListsTopFoldersWithSubtreeTotals) {
  Put({Rec("@home/top.txt", 1), Rec("@home/Deep/a/b/x.txt", 10), Rec("@home/Deep/a/y.txt", 20),
       Rec("@home/docs/c.txt", 4), Link("@home/docs/sub/l1.link", 1), Link("@home/docs/sub/l2.link", 1),
       Rec("@home/docs/sub/s.txt", 3), Rec("@photos/Deep/p.jpg", 100, "photos")});
  Listing root = List("");
  EXPECT_EQ(root.Dir, "");
  ASSERT_EQ(DirNames(root), (std::vector<std::string>{"Deep", "docs"}));
  EXPECT_EQ(root.Dirs[0].Path, "@home/Deep");
  EXPECT_EQ(root.Dirs[0].Files, 2);  // the photos row stays in its own volume
  EXPECT_EQ(root.Dirs[0].Bytes, 30);
  EXPECT_EQ(root.Dirs[1].Files, 4);
  EXPECT_EQ(root.Dirs[1].Links, 2);
  EXPECT_EQ(FilePaths(root), (std::vector<std::string>{"@home/top.txt"}));

  Listing deep = List("Deep");  // content only two levels down
  ASSERT_EQ(DirNames(deep), (std::vector<std::string>{"a"}));
  EXPECT_EQ(deep.Dirs[0].Path, "@home/Deep/a");
  EXPECT_EQ(deep.Dirs[0].Files, 2);
  EXPECT_TRUE(deep.Files.empty());

  Listing docs = List("@home/docs/");
  EXPECT_EQ(docs.Dir, "@home/docs");
  ASSERT_EQ(DirNames(docs), (std::vector<std::string>{"sub"}));
  EXPECT_EQ(docs.Dirs[0].Files, 3);
  EXPECT_EQ(docs.Dirs[0].Links, 2);
  EXPECT_EQ(FilePaths(docs), (std::vector<std::string>{"@home/docs/c.txt"}));

  Listing sub = List("docs/sub", {}, BrowseOpts{.Sort = "size", .Order = "desc"});
  ASSERT_EQ(sub.Files.size(), 3u);
  EXPECT_EQ(sub.Files[0].Name, "s.txt");
  EXPECT_TRUE(sub.Files[1].LinkOK);
}

TEST_F(FolderListingTest, EscapedFolderNamesMatchOnlyThemselves) {
  Put({Rec("@home/a_b/x/1.txt", 1), Rec("@home/axb/y/2.txt", 2), Rec("@home/p%q/z/3.txt", 4),
       Rec("@home/pxq/w/4.txt", 8)});
  Listing us = List("a_b");
  ASSERT_EQ(DirNames(us), (std::vector<std::string>{"x"}));
  EXPECT_EQ(us.Dirs[0].Bytes, 1);
  Listing pct = List("p%q");
  ASSERT_EQ(DirNames(pct), (std::vector<std::string>{"z"}));
  EXPECT_EQ(pct.Dirs[0].Bytes, 4);
}

TEST_F(FolderListingTest, SubtreeTotalsNeitherFoldCaseNorWiden) {
  // Each folder's own files are 1 byte per name; only the exact spelling counts.
  Put({Rec("@home/docs/a/1.txt", 1), Rec("@home/DOCS/a/2.txt", 2), Rec("@home/Docs/a/3.txt", 4),
       Rec("@home/a_b/s/4.txt", 8), Rec("@home/aXb/s/5.txt", 16), Rec("@home/a b/s/6.txt", 32),
       Rec("@home/docs0/a/7.txt", 64)});
  struct Case {
    std::string dir;
    std::vector<std::string> names;
    std::vector<int64_t> bytes;
  } cases[] = {
      {"docs", {"a"}, {1}},
      {"DOCS", {"a"}, {2}},
      {"a_b", {"s"}, {8}},
      {"aXb", {"s"}, {16}},
      {"", {"a b", "a_b", "aXb", "DOCS", "Docs", "docs", "docs0"}, {32, 8, 16, 2, 4, 1, 64}},
  };
  for (const Case& c : cases) {
    Listing l = List(c.dir);
    EXPECT_EQ(DirNames(l), c.names) << c.dir;
    std::vector<int64_t> bytes;
    for (const auto& d : l.Dirs) bytes.push_back(d.Bytes);
    EXPECT_EQ(bytes, c.bytes) << c.dir;
  }
}

TEST_F(FolderListingTest, KnownFoldersAndOtherVolumes) {
  Put({Rec("@home/docs/a.txt"), Rec("@photos/2020/p.jpg", 5, "photos")});
  KnownDirs known = {"docs/empty", "docs/x/y", "@photos/docs/ph"};
  Listing l = List("docs", known);
  ASSERT_EQ(DirNames(l), (std::vector<std::string>{"empty"}));
  EXPECT_EQ(l.Dirs[0].Path, "@home/docs/empty");
  EXPECT_EQ(l.Dirs[0].Files, 0);
  EXPECT_TRUE(List("docs").Dirs.empty());

  Listing ph = List("@photos/docs", known);
  EXPECT_EQ(ph.Dir, "@photos/docs");
  ASSERT_EQ(DirNames(ph), (std::vector<std::string>{"ph"}));
  EXPECT_EQ(ph.Dirs[0].Path, "@photos/docs/ph");

  Listing photos = List("@photos");  // the photos rows live in this store too
  ASSERT_EQ(DirNames(photos), (std::vector<std::string>{"2020"}));
  EXPECT_EQ(photos.Dirs[0].Path, "@photos/2020");
  EXPECT_TRUE(List("@music/2020").Files.empty());  // no rows of that volume: empty, no error
}

TEST_F(FolderListingTest, ChildNamesSortedTogether) {
  Put({Rec("@home/f/alpha.txt"), Rec("@home/f/Gamma.md"), Rec("@home/f/Beta/inner.txt")});
  auto names = FolderChildNames(*store_, "f", {"f/delta"}, {});
  ASSERT_TRUE(names.has_value()) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"alpha.txt", "Beta", "delta", "Gamma.md"}));
}

// Listings are kept between requests until the index changes: after every kind of
// write, each kept answer must encode exactly as one assembled by a store opened afresh.
TEST_F(FolderListingTest, KeptListingsAnswerAsFreshOnesAfterEveryWrite) {
  Put({Rec("@home/top.txt", 1), Rec("@home/docs/a.txt", 10), Rec("@home/docs/b.txt", 20),
       Link("@home/docs/sub/l.link", 3), Rec("@home/docs/sub/deep/c.txt", 5), Rec("@home/docs/sub/deep/d.txt", 6),
       Rec("@home/docs-old/e.txt", 7), Rec("@media/p/x.jpg", 100, "media"), Rec("@media/p/q/y.jpg", 50, "media")});
  struct Request {
    std::string dir;
    KnownDirs known;
    BrowseOpts opts;
  };
  const std::vector<Request> requests = {
      {"", {}, {}},
      {"docs", {}, {}},
      {"docs", {"docs/empty"}, {}},
      {"docs", {}, BrowseOpts{.Sort = "size", .Order = "desc"}},
      {"docs", {}, BrowseOpts{.Offset = 1, .Limit = 1}},
      {"docs/sub", {}, {}},
      {"docs/sub/deep", {}, BrowseOpts{.Reveal = "docs/sub/deep/d.txt"}},
      {"@media", {}, {}},
      {"@media/p", {}, {}},
      {"@pics/p", {}, {}},
  };
  auto expectFresh = [&](std::string_view step) {
    auto fresh = Store::OpenReadOnly(db_);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
    for (const Request& r : requests) {
      // Twice: the second answer comes from what the first one kept.
      for (int round = 0; round < 2; ++round) {
        auto kept = FolderListing(*store_, r.dir, r.known, r.opts);
        auto anew = FolderListing(**fresh, r.dir, r.known, r.opts);
        ASSERT_TRUE(kept.has_value() && anew.has_value()) << step << " " << r.dir;
        EXPECT_EQ(json::Encode(*kept).value(), json::Encode(*anew).value()) << step << " " << r.dir << " " << round;
      }
    }
    ZAR_ASSERT_OK((*fresh)->Close());
  };
  expectFresh("first scan");
  Put({Rec("@home/docs/sub/deep/new.txt", 9), Rec("@home/docs/a.txt", 11)});
  expectFresh("rescan");
  std::vector<Store::Change> rename(2);  // a file renamed into another folder
  rename[0].Upsert = Rec("@home/docs/sub/b2.txt", 20);
  rename[1].Volume = "home";
  rename[1].Path = "@home/docs/b.txt";
  ZAR_ASSERT_OK(store_->ApplyChanges(rename));
  expectFresh("file rename");
  std::vector<Store::Change> folder(3);  // a folder renamed: its tree goes, its rows come back below the new name
  folder[0].Volume = "home";
  folder[0].Path = "@home/docs/sub/deep";
  folder[0].Tree = true;
  folder[1].Upsert = Rec("@home/docs/moved/c.txt", 5);
  folder[2].Upsert = Rec("@home/docs/moved/d.txt", 6);
  ZAR_ASSERT_OK(store_->ApplyChanges(folder));
  expectFresh("folder rename");
  ZAR_ASSERT_OK(store_->DeleteVolume("home", "@home/docs/a.txt"));
  expectFresh("delete");
  ZAR_ASSERT_OK(store_->DeletePrefixVolume("home", "@home/docs-old"));
  expectFresh("tree delete");
  ZAR_ASSERT_OK(store_->RenameVolumeID("media", "pics"));
  expectFresh("volume rename");

  // A write through another store of the same file, as another process would make it.
  {
    auto other = Store::Open(db_);
    ASSERT_TRUE(other.has_value()) << other.error().Message();
    ZAR_ASSERT_OK((*other)->UpsertBatch({Rec("@home/docs/from-elsewhere.txt", 4)}));
    ZAR_ASSERT_OK((*other)->Close());
  }
  expectFresh("write elsewhere");
}

TEST_F(FolderListingTest, Failures) {
  auto bad = FolderListing(*store_, "@", {}, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrInvalidZarPath));
  auto escape = FolderChildNames(*store_, "@x/../..", {}, {});
  ASSERT_FALSE(escape.has_value());
  EXPECT_TRUE(escape.error().Is(ErrPathEscapes));
  ZAR_ASSERT_OK(store_->Close());
  auto closed = FolderListing(*store_, "", {}, {});
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message().rfind("child dir stats: ", 0), 0u) << closed.error().Message();
}

}  // namespace
}  // namespace zar::files
