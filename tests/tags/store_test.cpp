// The tag store: names and default colours, memberships, the path shifts, prefix
// deletes, volume counts and ancestors.
#include "tags/store.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "base/json_record.h"

namespace zar::tags {
namespace {

class TagStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = Store::Open(StorePath(dir_.Path()));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    store_ = *st;
  }
  void TearDown() override {
    if (store_) {
      EXPECT_TRUE(store_->Close().has_value());
    }
  }
  Tag Make(std::string name, std::string color = "") {
    auto t = store_->Create(name, color);
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    return t.value_or(Tag{});
  }
  void Member(const std::string& path, const Tag& t) {
    auto st = store_->AddMembership(path, t.ID);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  std::map<std::string, std::vector<std::string>> Rows() {
    auto all = store_->AllMemberships();
    EXPECT_TRUE(all.has_value());
    return all.value_or(std::map<std::string, std::vector<std::string>>{});
  }

  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(TagStoreTest, CreateReturnsTheExistingTagWhateverTheCaseOrColour) {
  Tag work = Make("  work ", "blue");
  EXPECT_EQ(work.Name, "work");
  EXPECT_EQ(work.ID.size(), 16u);
  auto again = store_->Create("Work", "pink");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ID, work.ID);
  EXPECT_EQ(again->Color, "blue");
  EXPECT_TRUE(store_->Create(" \t", "").error().Is(ErrInvalidName));
  EXPECT_TRUE(store_->Create("New", "Red").error().Is(ErrInvalidColor));
}

TEST_F(TagStoreTest, DefaultColourIsTheLeastUsedEarliestInPalette) {
  EXPECT_EQ(Make("a").Color, "red");
  EXPECT_EQ(Make("b").Color, "orange");
  EXPECT_EQ(Make("c").Color, "yellow");
  EXPECT_EQ(Make("d").Color, "green");
  for (std::string n : {"e", "f", "g", "h"}) Make(n);
  EXPECT_EQ(Make("i").Color, "red");
}

TEST_F(TagStoreTest, ColourAndDeleteErrors) {
  EXPECT_TRUE(store_->SetColor("nope", "pink").error().Is(ErrInvalidColor));
  EXPECT_TRUE(store_->SetColor("nope", "red").error().Is(ErrNotFound));
  Tag t = Make("t");
  Tag u = Make("u");
  Member("a", t);
  Member("a", u);
  EXPECT_TRUE(store_->Delete("nope").error().Is(ErrNotFound));
  EXPECT_EQ(Rows()["a"].size(), 2u);
  ASSERT_TRUE(store_->Delete(t.ID).has_value());
  EXPECT_EQ(Rows()["a"], std::vector<std::string>{u.ID});
  EXPECT_TRUE(store_->Get(t.ID).error().Is(ErrNotFound));
  auto recolored = store_->SetColor(u.ID, "teal");
  ASSERT_TRUE(recolored.has_value());
  EXPECT_EQ(recolored->Color, "teal");
}

TEST_F(TagStoreTest, MembershipsAreSetsOfExistingTags) {
  Tag t = Make("t");
  Member("docs/a.txt", t);
  Member("docs/a.txt", t);
  EXPECT_EQ(store_->Memberships(t.ID).value(), std::vector<std::string>{"docs/a.txt"});
  EXPECT_TRUE(store_->AddMembership("x", "0000000000000000").error().Is(ErrNotFound));
  EXPECT_TRUE(store_->RemoveMembership("absent", t.ID).has_value());
  auto on = store_->TagsOn("docs");
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(on->empty());
}

TEST_F(TagStoreTest, ShiftsMoveAndCopyRows) {
  Tag t = Make("t");
  for (std::string p : {"a", "a/x/y", "ab", "100%", "100%/in", "100x/out", "b"}) Member(p, t);
  ASSERT_TRUE(store_->RewritePaths("a", "b", true).has_value());
  auto rows = Rows();
  EXPECT_FALSE(rows.contains("a"));
  EXPECT_TRUE(rows.contains("b/x/y"));
  EXPECT_TRUE(rows.contains("ab"));
  EXPECT_EQ(rows["b"].size(), 1u);  // merged with the row already there

  ASSERT_TRUE(store_->DuplicatePaths("100%", "c", true).has_value());
  rows = Rows();
  EXPECT_TRUE(rows.contains("100%/in"));
  EXPECT_TRUE(rows.contains("c/in"));
  EXPECT_TRUE(rows.contains("100x/out"));
  EXPECT_FALSE(rows.contains("c/out"));

  ASSERT_TRUE(store_->RewritePaths("ab", "z", false).has_value());
  ASSERT_TRUE(store_->RewritePaths("/", "q", true).has_value());
  ASSERT_TRUE(store_->RewritePaths("b", "", true).has_value());
  rows = Rows();
  EXPECT_TRUE(rows.contains("z"));
  EXPECT_TRUE(rows.contains(""));
  EXPECT_TRUE(rows.contains("x/y"));
}

TEST_F(TagStoreTest, PrefixDeleteMatchesCaseAndKeepsRootForEmptyPrefix) {
  Tag t = Make("t");
  for (std::string p : {"", "docs", "docs/x", "Docs/x", "docsy", "@media/a"}) Member(p, t);
  ASSERT_TRUE(store_->DeleteMembershipPrefix("docs").has_value());
  auto rows = Rows();
  EXPECT_FALSE(rows.contains("docs"));
  EXPECT_FALSE(rows.contains("docs/x"));
  EXPECT_TRUE(rows.contains("Docs/x"));
  EXPECT_TRUE(rows.contains("docsy"));
  ASSERT_TRUE(store_->DeleteMembershipPrefix("").has_value());
  rows = Rows();
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows.contains(""));
}

TEST_F(TagStoreTest, CountZarVolumePathsCountsTheVolumeFormOnly) {
  Tag t = Make("t");
  for (std::string p : {"@home", "@home/a", "a", "@media", "@media/x", "@mediax/y"}) Member(p, t);
  EXPECT_EQ(store_->CountZarVolumePaths("").value(), 2);
  EXPECT_EQ(store_->CountZarVolumePaths("media").value(), 2);
}

TEST(TagJson, FilesOnlyWhenCountedAndPathTagFieldsAtTopLevel) {
  Tag t{"0123456789abcdef", "Work", "red", base::Time::FromUnix(1700000000, 500000000), 0};
  EXPECT_EQ(json::Encode(t).value(),
            R"({"id":"0123456789abcdef","name":"Work","color":"red","createdAt":"2023-11-14T22:13:20.5Z"})");
  PathTag p{t.ID, t.Name, t.Color, t.CreatedAt, 2, false, "docs"};
  EXPECT_EQ(json::Encode(p).value(),
            R"({"id":"0123456789abcdef","name":"Work","color":"red","createdAt":"2023-11-14T22:13:20.5Z",)"
            R"("files":2,"direct":false,"source":"docs"})");
}

TEST(TagAncestors, NearestFirstEndingAtRoot) {
  EXPECT_EQ(Ancestors("/a/b/"), (std::vector<std::string>{"a/b", "a", ""}));
  EXPECT_EQ(Ancestors("a\\b\\c"), (std::vector<std::string>{"a/b/c", "a/b", "a", ""}));
  EXPECT_EQ(Ancestors("."), std::vector<std::string>{""});
  EXPECT_EQ(Ancestors(""), std::vector<std::string>{""});
}

}  // namespace
}  // namespace zar::tags
