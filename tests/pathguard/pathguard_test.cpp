#include "pathguard/pathguard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "../support/tempdir.h"
#include "base/fsutil.h"

namespace zar::pathguard {
namespace {

class PathGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.empty());
    ASSERT_TRUE(base::MkdirAll(root_ + "/.zevarizov").has_value());
  }
  void Link(const std::string& target, const std::string& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0); }
  static bool Unsafe(const Result<std::string>& r) { return !r && r.error().Is(ErrUnsafePath); }

  zar::testing::TempDir temp_{"zar-pathguard-"};  // resolved: /tmp may sit behind a link
  std::string tmp_ = temp_.Path();
  std::string root_ = tmp_ + "/proj";
};

TEST_F(PathGuardTest, ResolveDir) {
  ASSERT_TRUE(base::MkdirAll(root_ + "/.zevarizov/maps").has_value());
  EXPECT_EQ(ResolveDir(root_, "maps").value(), root_ + "/.zevarizov/maps");
  // A missing folder whose parent exists, and a missing .zevarizov.
  EXPECT_EQ(ResolveDir(root_, "models").value(), root_ + "/.zevarizov/models");
  ASSERT_TRUE(base::MkdirAll(tmp_ + "/bare").has_value());
  EXPECT_EQ(ResolveDir(tmp_ + "/bare", "maps").value(), tmp_ + "/bare/.zevarizov/maps");

  // Links above the project root are fine.
  Link(root_, tmp_ + "/alias");
  EXPECT_EQ(ResolveDir(tmp_ + "/alias", "maps").value(), root_ + "/.zevarizov/maps");

  for (const char* bad : {"", "..", "../x", "/etc"}) EXPECT_TRUE(Unsafe(ResolveDir(root_, bad))) << bad;
}

TEST_F(PathGuardTest, LinksBelowTheConfigurationFolderAreRefused) {
  ASSERT_TRUE(base::MkdirAll(root_ + "/inside").has_value());
  Link(root_ + "/inside", root_ + "/.zevarizov/maps");
  EXPECT_TRUE(Unsafe(ResolveDir(root_, "maps")));
  Result<std::string> r = ResolveDir(root_, "maps");
  EXPECT_EQ(r.error().Message(), "unsafe package path");
  Link(tmp_ + "/nowhere", root_ + "/.zevarizov/models");  // dangling
  EXPECT_TRUE(Unsafe(ResolveDir(root_, "models")));

  std::string other = tmp_ + "/other";
  ASSERT_TRUE(base::MkdirAll(other + "/cfg").has_value());
  ASSERT_TRUE(base::MkdirAll(other + "/.zevarizov").has_value());
  ASSERT_TRUE(base::RemoveAll(other + "/.zevarizov").has_value());
  Link(other + "/cfg", other + "/.zevarizov");
  EXPECT_TRUE(Unsafe(ResolveDir(other, "maps")));
}

TEST_F(PathGuardTest, ResolveChild) {
  std::string maps = root_ + "/.zevarizov/maps";
  ASSERT_TRUE(base::MkdirAll(maps + "/pack").has_value());
  EXPECT_EQ(ResolveChild(root_, "maps", " pack ").value(), maps + "/pack");
  EXPECT_EQ(ResolveChild(root_, "maps", "missing").value(), maps + "/missing");
  for (const char* bad : {"..", ".", "a/b", "a\\b", "/abs", "", "   "})
    EXPECT_TRUE(Unsafe(ResolveChild(root_, "maps", bad))) << bad;
  EXPECT_TRUE(Unsafe(ResolveChild(root_, "maps", std::string_view("a\0b", 3))));

  Link(maps + "/pack", maps + "/alias");
  EXPECT_TRUE(Unsafe(ResolveChild(root_, "maps", "alias")));
}

}  // namespace
}  // namespace zar::pathguard
