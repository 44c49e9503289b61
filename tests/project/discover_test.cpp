#include <gtest/gtest.h>
#include <unistd.h>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "project/project.h"

namespace zar::project {
namespace {

class DiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.empty());
    ASSERT_TRUE(base::MkdirAll(root_ + "/.zevarizov").has_value());
    ASSERT_TRUE(base::MkdirAll(root_ + "/a/b/c").has_value());
    ASSERT_TRUE(base::MkdirAll(tmp_ + "/outside/x").has_value());
  }
  zar::testing::TempDir temp_{"zar-project-"};
  std::string tmp_ = temp_.Path();
  std::string root_ = tmp_ + "/proj";
};

TEST_F(DiscoverTest, WalksUpFromDeepFolder) {
  auto got = Discover(root_ + "/a/b/c", "");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, root_);
  EXPECT_EQ(*Discover(root_ + "/a/./b/../b//", ""), root_);
  EXPECT_EQ(*Discover(root_, ""), root_);
}

TEST_F(DiscoverTest, RootOptionIsNeverWalked) {
  auto got = Discover("/", root_ + "/a/b");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "no .zevarizov in " + root_ + "/a/b");
  EXPECT_EQ(*Discover("/", root_ + "/a/.."), root_);
}

TEST_F(DiscoverTest, OutsideAnyProject) {
  auto got = Discover(tmp_ + "/outside/x", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "no project found (run zar init)");
}

TEST_F(DiscoverTest, FileNamedLikeTheFolderIsNoProject) {
  ASSERT_TRUE(base::WriteFileAtomic(tmp_ + "/outside/.zevarizov", "").has_value());
  EXPECT_FALSE(IsProject(tmp_ + "/outside"));
  EXPECT_TRUE(IsProject(root_));
  ASSERT_EQ(::symlink((root_ + "/.zevarizov").c_str(), (tmp_ + "/outside/x/.zevarizov").c_str()), 0);
  EXPECT_TRUE(IsProject(tmp_ + "/outside/x"));  // links are followed
}

TEST(PathsTest, DirAndFrontDir) {
  EXPECT_EQ(Dir("/p"), "/p/.zevarizov");
  EXPECT_EQ(FrontDir("/p"), "/p/_zar");
}

}  // namespace
}  // namespace zar::project
