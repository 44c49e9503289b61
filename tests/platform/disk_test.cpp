#include "platform/disk.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/oserror.h"
#include "test_util.h"

namespace zar::platform {
namespace {

using namespace std::chrono_literals;

TEST(Disk, FreeSpace) {
  testing::TempDir tmp;
  auto free = FreeDiskSpace(tmp.Path());
  ASSERT_TRUE(free) << free.error().Message();
  EXPECT_GT(*free, 0u);
  auto missing = FreeDiskSpace(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
}

TEST(Disk, BirthTimeOfAFreshFile) {
  testing::TempDir tmp;
  auto before = std::chrono::system_clock::now();
  testing::WriteFile(tmp / "f", "x");
  auto after = std::chrono::system_clock::now();
  auto born = BirthTime(tmp / "f");
  ASSERT_TRUE(born) << born.error().Message();
  if (!*born) GTEST_SKIP() << "the file system of " << tmp.Path() << " keeps no birth time";
  // File times come from the kernel's coarse clock, a tick behind system_clock.
  EXPECT_GE(**born, before - 1s);
  EXPECT_LE(**born, after + 1s);
}

TEST(Disk, NoBirthTimeWhereTheFileSystemKeepsNone) {
  // procfs fills in the modification time but never a birth time.
  auto born = BirthTime("/proc/self/status");
  ASSERT_TRUE(born) << born.error().Message();
  EXPECT_FALSE(born->has_value());
}

TEST(Disk, BirthTimeFollowsLinksOnlyWhenAsked) {
  testing::TempDir tmp;
  ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (tmp / "link").c_str()), 0);
  EXPECT_TRUE(BirthTime(tmp / "link", Symlinks::NoFollow));
  auto followed = BirthTime(tmp / "link", Symlinks::Follow);
  ASSERT_FALSE(followed);
  EXPECT_TRUE(followed.error().Is(base::ErrNotExist));
}

}  // namespace
}  // namespace zar::platform
