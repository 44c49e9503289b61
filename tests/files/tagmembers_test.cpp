// Tag membership: the rows below a tagged folder, their counts, and whether a tagged
// path has anything below it.
#include "files/query/tagmembers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "files/index/store.h"
#include "store_fixture.h"

namespace zar::files {
namespace {

class TagMembersTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Record link = Rec("@home/docs/l.link", 1);
    link.LinkOK = true;
    link.Link = LinkIndex{"@home/x.txt", "file", "", "ok"};
    std::vector<Record> recs{
        Rec("@home/docs/a.txt", 2),  Rec("@home/docs/sub/b.txt", 4), link,
        Rec("@home/docsx/c.txt", 8), Rec("@home/a_b/d.txt", 16),     Rec("@home/axb/e.txt", 32),
        Rec("@home/top.txt", 64),    Rec("legacy/f.txt", 128),       Rec("@cam/docs/g.txt", 256, "cam"),
        Rec("@home/p%q/h.txt", 512)};
    ZAR_ASSERT_OK(store_->UpsertBatch(recs));
  }
  std::vector<std::string> Files(std::string_view volume, std::string_view folder) {
    auto r = TagMembershipFiles(*store_, volume, folder);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    std::vector<std::string> out;
    for (const auto& rec : r.value_or(std::vector<Record>{})) out.push_back(rec.Path);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::pair<int64_t, int64_t> Stats(std::string_view volume, std::string_view folder) {
    auto r = TagMembershipDirStats(*store_, volume, folder);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? std::pair{r->Files, r->Bytes} : std::pair<int64_t, int64_t>{-1, -1};
  }
  bool Children(std::string_view volume, std::string_view folder) {
    auto r = TagMembershipHasChildren(*store_, volume, folder);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(false);
  }
};

TEST_F(TagMembersTest, FolderMembersCountsAndChildren) {
  const std::vector<std::string> docs{"@home/docs/a.txt", "@home/docs/l.link", "@home/docs/sub/b.txt"};
  for (std::string_view folder : {"docs", "docs/", "./docs"}) {
    EXPECT_EQ(Files("", folder), docs) << folder;
    EXPECT_EQ(Stats("home", folder), (std::pair<int64_t, int64_t>{3, 7})) << folder;
    EXPECT_TRUE(Children("", folder)) << folder;
  }
  auto recs = TagMembershipFiles(*store_, "home", "docs");
  ASSERT_TRUE(recs.has_value());
  auto link = std::find_if(recs->begin(), recs->end(), [](const Record& r) { return r.Name == "l.link"; });
  ASSERT_NE(link, recs->end());
  EXPECT_TRUE(link->LinkOK);

  EXPECT_EQ(Files("cam", "docs"), (std::vector<std::string>{"@cam/docs/g.txt"}));
  EXPECT_EQ(Stats("cam", "docs"), (std::pair<int64_t, int64_t>{1, 256}));
}

TEST_F(TagMembersTest, WildcardsInFolderNamesMatchOnlyThemselves) {
  EXPECT_EQ(Files("", "a_b"), (std::vector<std::string>{"@home/a_b/d.txt"}));
  EXPECT_EQ(Stats("", "a_b"), (std::pair<int64_t, int64_t>{1, 16}));
  EXPECT_EQ(Files("", "p%q"), (std::vector<std::string>{"@home/p%q/h.txt"}));
  EXPECT_FALSE(Children("", "p%"));
}

TEST_F(TagMembersTest, FilesAndMissingFoldersHaveNoMembers) {
  for (std::string_view path : {"top.txt", "docs/a.txt", "nothing", "legacy"}) {
    EXPECT_TRUE(Files("", path).empty()) << path;
    EXPECT_EQ(Stats("", path), (std::pair<int64_t, int64_t>{0, 0})) << path;
    EXPECT_FALSE(Children("", path)) << path;
  }
}

TEST_F(TagMembersTest, VolumeRoot) {
  // Every row of the volume stored as a volume path; the bare legacy row is not one.
  auto home = Files("", "");
  EXPECT_EQ(home.size(), 8u);
  EXPECT_EQ(std::count(home.begin(), home.end(), "legacy/f.txt"), 0);
  EXPECT_EQ(Stats("home", "/"), (std::pair<int64_t, int64_t>{8, 1023 - 128 - 256}));
  EXPECT_TRUE(Children("cam", ""));
  EXPECT_FALSE(Children("other", ""));
}

TEST(TagMembershipPatternsTest, EscapesTheFolderPath) {
  auto p = tagMembershipPathPatterns("", "a_b/50%/");
  EXPECT_EQ(p.FolderPath, "@home/a_b/50%");
  EXPECT_EQ(p.Pattern, "@home/a\\_b/50\\%/%");
  auto root = tagMembershipPathPatterns("cam", "");
  EXPECT_EQ(root.FolderPath, "@cam");
  EXPECT_EQ(root.Pattern, "@cam/%");
}

class TagMembersEmptyTest : public testing::StoreTest {};

TEST_F(TagMembersEmptyTest, EmptyIndexAndClosedStore) {
  auto has = TagMembershipHasChildren(*store_, "", "");
  ASSERT_TRUE(has.has_value());
  EXPECT_FALSE(*has);
  ZAR_ASSERT_OK(store_->Close());
  auto files = TagMembershipFiles(*store_, "", "docs");
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().Message().rfind("tag membership files: ", 0), 0u) << files.error().Message();
  auto stats = TagMembershipDirStats(*store_, "", "docs");
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().Message().rfind("tag membership dir stats: ", 0), 0u) << stats.error().Message();
  auto children = TagMembershipHasChildren(*store_, "", "docs");
  ASSERT_FALSE(children.has_value());
  EXPECT_TRUE(children.error().Is(base::sqlite::ErrPoolClosed));
  EXPECT_EQ(children.error().Message(), base::sqlite::ErrPoolClosed.Text());
}

}  // namespace
}  // namespace zar::files
