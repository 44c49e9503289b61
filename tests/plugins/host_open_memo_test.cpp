// What a fresh process keeps of its plugin host's open: a registry's checked bytes and
// the digests of stored archives. A kept fact must never answer for a file that changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "../support/tempdir.h"
#include "base/filefacts.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "plugins/host/open_memo.h"
#include "plugins/host/registry.h"

namespace zar::plugins {
namespace {

using testing::ReadFile;
using testing::TempDir;

constexpr std::string_view kValid = R"({"schema":"zar.plugin.registry/v1","etag":"W/\"1\"","plugins":[]})";

// Waits until a change made now would show as a later change time than path's, the
// condition under which a digest is kept.
void waitSettled(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  while (!base::SettledBefore(st, base::FsClockNow())) std::this_thread::yield();
}

TEST(HostOpenMemo, RegistryBytesCheckedOnceStillRefuseOtherBytes) {
  if (base::ProgramBuildID().empty()) GTEST_SKIP() << "no build id: nothing is kept";
  TempDir dir;
  dir.Write(".zevarizov/plugins/registry.json", std::string(kValid), 0600);
  ASSERT_TRUE(loadRegistry(dir.Path()).has_value());
  ASSERT_TRUE(RegistryTextChecked(dir.Path(), kValid));

  // The same size and shape, but a member the contract refuses.
  const std::string refused = R"({"schema":"zar.plugin.registry/v1","etag":"W/\"1\"","plugins":[],"x":1})";
  dir.Write(".zevarizov/plugins/registry.json", refused, 0600);
  auto reg = loadRegistry(dir.Path());
  ASSERT_FALSE(reg.has_value());
  EXPECT_TRUE(reg.error().Message().starts_with("plugins registry: ")) << reg.error().Message();
  EXPECT_FALSE(RegistryTextChecked(dir.Path(), refused));

  // What a save wrote is known checked to the next reader.
  RegistryFile saved = EmptyRegistry();
  saved.ETag = "W/\"7\"";
  ASSERT_TRUE(saveRegistry(dir.Path(), saved).has_value());
  EXPECT_TRUE(RegistryTextChecked(dir.Path(), ReadFile(dir / ".zevarizov/plugins/registry.json")));
}

TEST(HostOpenMemo, ArchiveDigestFollowsTheFileBytes) {
  TempDir dir;
  const std::string first(4096, 'a'), second(4096, 'b');
  dir.Write("_zar/plugins/demo.vizediraz", first, 0600);
  const std::string path = dir / "_zar/plugins/demo.vizediraz";
  waitSettled(path);
  auto d1 = StoredArchiveDigest(dir.Path(), path);
  ASSERT_TRUE(d1.has_value()) << d1.error().Message();
  EXPECT_EQ(*d1, "sha256:" + base::Sha256Hex(first));
  EXPECT_NE(ReadFile(ArchiveDigestMemoPath(dir.Path())).find(*d1), std::string::npos);
  EXPECT_EQ(*StoredArchiveDigest(dir.Path(), path), *d1);

  // Rewritten in place to the same size: the kept digest must not answer for it.
  // The same inode, so only its size and times tell the change.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, second.data(), second.size()), static_cast<ssize_t>(second.size()));
  ::close(fd);
  waitSettled(path);
  EXPECT_EQ(*StoredArchiveDigest(dir.Path(), path), "sha256:" + base::Sha256Hex(second));

  // A file that is no longer a regular file is refused as before.
  ASSERT_TRUE(base::RemoveAll(path).has_value());
  ASSERT_TRUE(base::MkdirAll(path, 0755).has_value());
  EXPECT_FALSE(StoredArchiveDigest(dir.Path(), path).has_value());
}

TEST(HostOpenMemo, ArchiveIdentityKeepsEveryTextAndFollowsTheFile) {
  if (base::ProgramBuildID().empty()) GTEST_SKIP() << "no build id: nothing is kept";
  TempDir dir;
  dir.Write("_zar/plugins/demo.vizediraz", std::string(512, 'a'), 0600);
  const std::string path = dir / "_zar/plugins/demo.vizediraz";
  waitSettled(path);
  int reads = 0;
  ArchiveIdentity shown{"Tab\there", "two\nlines \\ and \x1f", ""};
  auto read = [&]() -> Result<ArchiveIdentity> {
    ++reads;
    return shown;
  };
  for (int round = 0; round < 2; round++) {
    auto id = StoredArchiveIdentity(dir.Path(), path, read);
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    EXPECT_EQ(id->Name, shown.Name);
    EXPECT_EQ(id->Tagline, shown.Tagline);
    EXPECT_EQ(id->PublisherName, "");
  }
  EXPECT_EQ(reads, 1);

  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "b", 1), 1);
  ::close(fd);
  waitSettled(path);
  shown = {"Renamed", "", "Publisher"};
  auto id = StoredArchiveIdentity(dir.Path(), path, read);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->Name, "Renamed");
  EXPECT_EQ(id->PublisherName, "Publisher");
  EXPECT_EQ(reads, 2);
}

// A run of saves inside a batch: the process's own reads see every memo at once, the
// files are written once, by the outermost batch, with the last state of each.
TEST(HostOpenMemo, BatchWritesEachMemoOnceWithItsLastState) {
  if (base::ProgramBuildID().empty()) GTEST_SKIP() << "no build id: nothing is kept";
  TempDir dir;
  dir.Write("_zar/plugins/demo.vizediraz", std::string(4096, 'a'), 0600);
  const std::string archive = dir / "_zar/plugins/demo.vizediraz";
  waitSettled(archive);
  const std::string checked = RegistryCheckMemoPath(dir.Path());
  const std::string digests = ArchiveDigestMemoPath(dir.Path());
  std::string last;
  {
    MemoBatch outer;
    for (int etag = 2; etag <= 4; etag++) {
      MemoBatch inner;
      RegistryFile reg = EmptyRegistry();
      reg.ETag = Sprintf("W/\"%d\"", etag);
      ASSERT_TRUE(saveRegistry(dir.Path(), reg).has_value());
      last = ReadFile(dir / ".zevarizov/plugins/registry.json");
      EXPECT_TRUE(RegistryTextChecked(dir.Path(), last));
      ASSERT_TRUE(StoredArchiveDigest(dir.Path(), archive).has_value());
    }
    EXPECT_FALSE(base::Exists(checked)) << "written before the outermost batch ended";
    EXPECT_FALSE(base::Exists(digests));
  }
  EXPECT_TRUE(RegistryTextChecked(dir.Path(), last));
  const std::string kept = ReadFile(digests);
  EXPECT_NE(kept.find("sha256:" + base::Sha256Hex(std::string(4096, 'a'))), std::string::npos) << kept;

  // Outside a batch a save writes its memo at once again.
  RegistryFile reg = EmptyRegistry();
  reg.ETag = "W/\"9\"";
  ASSERT_TRUE(saveRegistry(dir.Path(), reg).has_value());
  EXPECT_EQ(ReadFile(checked), base::ProgramBuildID() + " " +
                                   base::Sha256Hex(ReadFile(dir / ".zevarizov/plugins/registry.json")) + "\n");
}

}  // namespace
}  // namespace zar::plugins
