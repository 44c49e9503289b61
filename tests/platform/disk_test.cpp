#include "platform/disk.h"

#include <sys/stat.h>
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

// EntryStat answers in one call what lstat and BirthTime answer in two.
TEST(Disk, EntryStatAgreesWithLstatAndBirthTime) {
  testing::TempDir tmp;
  testing::WriteFile(tmp / "f", "x");
  ASSERT_EQ(::chmod((tmp / "f").c_str(), 0640), 0);
  ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (tmp / "link").c_str()), 0);
  for (const std::string& path : {tmp / "f", tmp / "link", tmp.Path(), std::string("/proc/self/status")}) {
    auto got = EntryStat(path);
    ASSERT_TRUE(got) << path << ": " << got.error().Message();
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(got->Mode, st.st_mode) << path;
    EXPECT_EQ(got->ModifiedNs, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec) << path;
    auto born = BirthTime(path, Symlinks::NoFollow);
    ASSERT_TRUE(born) << path;
    EXPECT_EQ(got->Created, *born) << path;
  }
  auto missing = EntryStat(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
}

}  // namespace
}  // namespace zar::platform
