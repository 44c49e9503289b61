// The stored-archive name allocation and the commit that never replaces a file, by hard
// link and, where links are refused (a stage on another device here), by exclusive copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "lifecycle_fixture.h"
#include "plugins/lifecycle/archive_commit.h"

namespace zar::plugins::lifecycle_archive_commit_test {
namespace {

using lifecycle_fixture::ExpectIssue;
using zar::testing::ReadFile;
using zar::testing::TempDir;

const std::string kContent = "sha256:" + std::string("0123456789abcdef") + std::string(48, 'c');
const std::string kArchive = "sha256:" + std::string("fedcba9876543210") + std::string(48, 'a');
const std::string kName16 = "demo.pkg-1.0.0-0123456789abcdef-fedcba9876543210.vizediraz";
const std::string kName17 = "demo.pkg-1.0.0-0123456789abcdefc-fedcba9876543210a.vizediraz";

TEST(ArchiveName, FirstFreePrefixLength) {
  TempDir dir;
  auto missing = allocateArchiveName(dir.Path("absent"), "demo.pkg", "1.0.0", kContent, kArchive);
  ASSERT_TRUE(missing.has_value()) << missing.error().Message();
  EXPECT_EQ(*missing, kName16);

  // Any entry holding the name takes it, identical bytes or not, folder or file.
  dir.Write(kName16, "leftover");
  EXPECT_EQ(allocateArchiveName(dir.Path(), "demo.pkg", "1.0.0", kContent, kArchive).value(), kName17);
  ASSERT_TRUE(base::MkdirAll(dir.Path(kName17)).has_value());
  EXPECT_EQ(allocateArchiveName(dir.Path(), "demo.pkg", "1.0.0", kContent, kArchive).value(),
            "demo.pkg-1.0.0-0123456789abcdefcc-fedcba9876543210aa.vizediraz");

  // With 17-digit digests the two lengths are all there is.
  const std::string short_content = "sha256:0123456789abcdefc";
  const std::string short_archive = "sha256:fedcba9876543210a";
  ExpectIssue(allocateArchiveName(dir.Path(), "demo.pkg", "1.0.0", short_content, short_archive), "plugin.conflict",
              "stored archive name collides at full digest prefix");
  ExpectIssue(allocateArchiveName(dir.Path(), "demo.pkg", "1.0.0", "sha256:0123456789abcde", kArchive),
              "plugin.internal", "digest too short for stored name");
}

// Commits staged (written with staged_bytes) to a target in target_dir and checks what
// the three situations give: a new name, the same bytes there, other bytes there.
void expectNoReplace(const std::string& staged, const std::string& target_dir) {
  const std::string target = target_dir + "/" + kName16;
  auto created = commitArchiveNoReplace(staged, target);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_TRUE(*created);
  EXPECT_EQ(ReadFile(target), ReadFile(staged));

  auto again = commitArchiveNoReplace(staged, target);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_FALSE(*again);

  const std::string other = target_dir + "/" + kName17;
  zar::testing::WriteFile(other, "other bytes");
  ExpectIssue(commitArchiveNoReplace(staged, other), "plugin.conflict", "refusing to replace " + kName17);
  EXPECT_EQ(ReadFile(other), "other bytes");
  // Nothing but the two archives: no temporary copy is left behind.
  EXPECT_EQ(base::ReadDirNames(target_dir).value(), (std::vector<std::string>{kName16, kName17}));
}

TEST(ArchiveCommit, HardLinkNeverReplaces) {
  TempDir dir;
  dir.Write("stage/archive.vizediraz", "staged bytes");
  ASSERT_TRUE(base::MkdirAll(dir.Path("store")).has_value());
  expectNoReplace(dir.Path("stage/archive.vizediraz"), dir.Path("store"));
  EXPECT_EQ(base::Stat(dir.Path("store/" + kName16))->ino, base::Stat(dir.Path("stage/archive.vizediraz"))->ino);

  auto missing = commitArchiveNoReplace(dir.Path("stage/none"), dir.Path("store/x.vizediraz"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist)) << missing.error().Message();
}

TEST(ArchiveCommit, CopiesWhereLinksAreRefused) {
  if (!base::Exists("/dev/shm")) GTEST_SKIP() << "no second file system at /dev/shm";
  TempDir other_device("/dev/shm/zar-test-");
  TempDir dir;
  if (base::Stat(other_device.Path())->dev == base::Stat(dir.Path())->dev) GTEST_SKIP() << "/dev/shm on same device";
  other_device.Write("archive.vizediraz", "staged bytes across devices");
  ASSERT_TRUE(base::MkdirAll(dir.Path("store")).has_value());
  expectNoReplace(other_device.Path("archive.vizediraz"), dir.Path("store"));
  EXPECT_EQ(base::Stat(dir.Path("store/" + kName16))->mode & 0777, 0600u);
}

}  // namespace
}  // namespace zar::plugins::lifecycle_archive_commit_test
