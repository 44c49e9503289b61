// The folder cover store: the three-cover limit, shifts over both columns, prefix
// removal and the bare-path migration.
#include "folders/store.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../support/tempdir.h"

namespace zar::folders {
namespace {

using Covers = std::map<std::string, std::vector<std::string>>;

class CoverStoreTest : public ::testing::Test {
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
  void Add(const std::string& dir, const std::string& image) {
    auto st = store_->Add(dir, image);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  Covers All() { return store_->All().value_or(Covers{}); }

  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(CoverStoreTest, FourthCoverKeepsTheNewestThree) {
  for (std::string i : {"1.jpg", "2.jpg", "3.jpg"}) Add("pics", i);
  Add("pics", "2.jpg");
  EXPECT_EQ(store_->List("pics").value(), (std::vector<std::string>{"1.jpg", "2.jpg", "3.jpg"}));
  Add("pics", "4.jpg");
  EXPECT_EQ(store_->List("pics").value(), (std::vector<std::string>{"2.jpg", "3.jpg", "4.jpg"}));
  EXPECT_TRUE(store_->Add("pics", "").error().Is(ErrEmptyImage));
  EXPECT_TRUE(store_->Remove("pics", "absent").has_value());
}

TEST_F(CoverStoreTest, MoveRewritesFoldersAndImagesUnderThePrefix) {
  Add("pics", "pics/a.jpg");
  Add("pics/sub", "other/b.jpg");
  Add("albums", "pics/c.jpg");
  Add("picsx", "picsx/d.jpg");
  ASSERT_TRUE(store_->RewritePaths("pics", "photos", true).has_value());
  EXPECT_EQ(All(), (Covers{{"albums", {"photos/c.jpg"}},
                           {"photos", {"photos/a.jpg"}},
                           {"photos/sub", {"other/b.jpg"}},
                           {"picsx", {"picsx/d.jpg"}}}));
  ASSERT_TRUE(store_->DuplicatePaths("photos/a.jpg", "copy.jpg", false).has_value());
  // The copy gives the folder one more cover, beyond the limit of Add.
  Covers after = All();
  EXPECT_EQ(after["photos"].size(), 2u);
  EXPECT_FALSE(after.contains("copy.jpg"));
  EXPECT_EQ(store_->CountZarVolumePaths("").value(), 0);
}

TEST_F(CoverStoreTest, RemovalsByImageAndByCaseSensitivePrefix) {
  Add("pics", "pics/a.jpg");
  Add("albums", "pics/a.jpg");
  Add("Pics", "Pics/x.jpg");
  Add("", "root.jpg");
  Add("slash", "/abs.jpg");
  ASSERT_TRUE(store_->RemoveImage("pics/a.jpg").has_value());
  EXPECT_FALSE(All().contains("albums"));
  Add("pics/sub", "elsewhere.jpg");
  Add("albums", "pics/sub/b.jpg");
  ASSERT_TRUE(store_->RemovePrefix("pics").has_value());
  Covers left = All();
  EXPECT_FALSE(left.contains("pics/sub"));
  EXPECT_FALSE(left.contains("albums"));
  EXPECT_TRUE(left.contains("Pics"));
  ASSERT_TRUE(store_->RemovePrefix("").has_value());
  EXPECT_EQ(All(), (Covers{{"Pics", {"Pics/x.jpg"}}}));
}

TEST_F(CoverStoreTest, MigrateBarePathsOnceAndCountVolumes) {
  Add("docs", "docs/a.jpg");
  Add("", "b.jpg");
  Add("@media/x", "@media/x/c.jpg");
  auto n = store_->MigrateBarePaths();
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(All(), (Covers{{"", {"@home/b.jpg"}},
                           {"@home/docs", {"@home/docs/a.jpg"}},
                           {"@media/x", {"@media/x/c.jpg"}}}));
  EXPECT_EQ(store_->MigrateBarePaths().value(), 0);
  EXPECT_EQ(store_->CountZarVolumePaths("").value(), 2);
  EXPECT_EQ(store_->CountZarVolumePaths("media").value(), 1);
}

}  // namespace
}  // namespace zar::folders
