// The stage of binary transactions: the stage folder and its refusal of links, leases
// and their freshness, content versions with change detection, the two copy loops and
// the cleanup of abandoned stage folder entries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/context.h"
#include "../support/tempdir.h"
#include "app/binary/journal.h"
#include "app/binary/stage.h"
#include "app/core/fingerprint.h"
#include "app/errors.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "files/index/errors.h"

namespace zar::app {
namespace {

using zar::testing::ReadFile;
using zar::testing::TempDir;

constexpr int64_t kSec = 1000000000;

using zar::testing::Bg;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SetMtime(const std::string& path, int64_t ns) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / kSec;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % kSec;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

uint32_t ModeOf(const std::string& path) { return base::Lstat(path).value().mode & 07777; }

TEST(BinaryStageDir, CreatesPrivateLevelsAndRefusesLinkedOnes) {
  TempDir t;
  auto dir = binaryStageDir(t.Path());
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(*dir, t.Path(".zevarizov/binary-transactions"));
  EXPECT_EQ(ModeOf(*dir), 0700u);
  EXPECT_EQ(ModeOf(t.Path(".zevarizov")), 0700u);
  // An existing folder with a wider mode is narrowed again.
  ASSERT_EQ(::chmod(dir->c_str(), 0755), 0);
  ASSERT_TRUE(binaryStageDir(t.Path()).has_value());
  EXPECT_EQ(ModeOf(*dir), 0700u);

  for (std::string level : {"a/.zevarizov", "b/.zevarizov/binary-transactions"}) {
    SCOPED_TRACE(level);
    ASSERT_TRUE(base::MkdirAll(t.Path("elsewhere")).has_value());
    std::string link = t.Path(level);
    ASSERT_TRUE(base::MkdirAll(base::Dir(link)).has_value());
    ASSERT_EQ(::symlink(t.Path("elsewhere").c_str(), link.c_str()), 0);
    std::string root = t.Path(level.substr(0, 1));
    auto refused = binaryStageDir(root);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(files::ErrPathEscapes)) << refused.error().Message();
    EXPECT_FALSE(base::Exists(t.Path("elsewhere/binary-transactions")));
  }
  t.Write("c/.zevarizov", "a file");
  EXPECT_TRUE(binaryStageDir(t.Path("c")).error().Is(files::ErrPathEscapes));
}

TEST(BinaryStageLease, WritesActiveRefusesAnExistingLeaseAndRemovesOnClose) {
  TempDir t;
  std::string owner = t.Path("upload-1.stage");
  auto lease = startBinaryStageLease(owner);
  ASSERT_TRUE(lease.has_value()) << lease.error().Message();
  EXPECT_EQ(ReadFile(owner + ".lease"), "active\n");
  EXPECT_EQ(ModeOf(owner + ".lease"), 0600u);
  EXPECT_TRUE(binaryLeaseFresh(owner, NowNs()));

  // A second lease of the same owner fails and leaves the first one alone.
  SetMtime(owner + ".lease", 1234 * kSec);
  EXPECT_FALSE(startBinaryStageLease(owner).has_value());
  EXPECT_EQ(ReadFile(owner + ".lease"), "active\n");
  EXPECT_EQ(base::Lstat(owner + ".lease")->mtime_ns, 1234 * kSec);

  (*lease)->Close();
  EXPECT_FALSE(base::Exists(owner + ".lease"));
  (*lease)->Close();  // a second close does nothing
}

// Drain returns only once every handed descriptor is closed, however slow the closes
// are; Stop closes what is left and then refuses, leaving the descriptor to its caller.
TEST(BinarySpaceRelease, DrainWaitsForEveryHandedCloseAndStopRefusesLaterOnes) {
  TempDir t;
  std::mutex mu;
  std::vector<int> closed;
  std::promise<void> first_started;
  binarySpaceRelease space([&](int fd) {
    {
      std::lock_guard lk(mu);
      if (closed.empty()) first_started.set_value();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lk(mu);
    closed.push_back(fd);
    ::close(fd);
  });
  auto open_file = [&](const std::string& name) {
    int fd = ::open(t.Path(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << name;
    return fd;
  };
  // The later two are handed while the first is being closed.
  std::vector<int> handed;
  for (std::string name : {"read-1.snapshot", "read-2.snapshot", "read-3.snapshot"}) {
    handed.push_back(open_file(name));
    ASSERT_TRUE(space.Hand(handed.back()));
    if (handed.size() == 1) first_started.get_future().wait();
  }
  space.Drain();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(closed, handed);
  }
  handed.push_back(open_file("read-4.snapshot"));
  ASSERT_TRUE(space.Hand(handed.back()));
  space.Stop();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(closed, handed);
  }
  int late = open_file("read-5.snapshot");
  EXPECT_FALSE(space.Hand(late));
  EXPECT_EQ(::close(late), 0);  // still the caller's to close
}

TEST(BinaryStageLease, FreshUpToExactlyOneHundredEightySeconds) {
  TempDir t;
  std::string owner = t.Path("read-1.snapshot");
  EXPECT_FALSE(binaryLeaseFresh(owner, NowNs()));  // no lease at all
  t.Write("read-1.snapshot.lease", "active\n");
  const int64_t at = 1700000000 * kSec + 123;
  SetMtime(owner + ".lease", at);
  EXPECT_TRUE(binaryLeaseFresh(owner, at + 180 * kSec));
  EXPECT_FALSE(binaryLeaseFresh(owner, at + 180 * kSec + 1));
}

TEST(BinaryVersion, FingerprintsFilesAndRefusesLinksAndChanges) {
  TempDir t;
  t.Write("empty", "");
  t.Write("a", "hello");
  auto empty = fingerprintPath(Bg(), t.Path("empty"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fingerprintPath(Bg(), t.Path("a")).value(), "sha256:" + base::Sha256Hex("hello"));

  ASSERT_EQ(::symlink(t.Path("a").c_str(), t.Path("link").c_str()), 0);
  EXPECT_TRUE(fingerprintPath(Bg(), t.Path("link")).error().Is(files::ErrNotRegular));
  EXPECT_TRUE(fingerprintPath(Bg(), t.Path("missing")).error().Is(base::ErrNotExist));
  ASSERT_TRUE(base::MkdirAll(t.Path("dir")).has_value());
  EXPECT_TRUE(fingerprintPath(Bg(), t.Path("dir")).error().Is(files::ErrNotRegular));

  auto cancelled = base::WithCancel(Bg());
  cancelled.cancel();
  EXPECT_TRUE(fingerprintPath(cancelled.ctx, t.Path("a")).error().Is(base::ErrCanceled));
}

// Streams of chunks hashed on the hasher's own thread give the version of their bytes
// in order, whether the stream is empty, one chunk (no thread), or far longer than the
// chunks the hasher holds at once, with short chunks among full ones.
TEST(BinaryVersion, HasherKeepsTheOrderOfItsChunks) {
  for (size_t chunks : {size_t{0}, size_t{1}, size_t{2}, size_t{100}}) {
    VersionHasher h;
    std::string all;
    for (size_t i = 0; i < chunks; ++i) {
      const size_t n = i % 3 == 1 ? 1 + i : kVersionChunk;
      char* buf = h.Next();
      for (size_t j = 0; j < n; ++j) buf[j] = static_cast<char>('a' + (i * 7 + j) % 26);
      all.append(buf, n);
      h.Add(n);
    }
    EXPECT_EQ(h.Finish(), base::ContentVersion(all)) << chunks << " chunks";
  }
  // A hasher left before Finish stops its thread with chunks still queued.
  VersionHasher dropped;
  for (int i = 0; i < 8; ++i) {
    dropped.Next();
    dropped.Add(kVersionChunk);
  }
}

// The whole file is hashed by position, wherever the descriptor's offset stands, and
// the offset stays where it was for a reader beside it.
TEST(BinaryVersion, FingerprintReadsByPosition) {
  TempDir t;
  const std::string bytes(3 * kVersionChunk + 5, 'x');
  t.Write("f", bytes);
  int fd = ::open(t.Path("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 100, SEEK_SET), 100);
  EXPECT_EQ(fingerprint(Bg(), fd).value(), base::ContentVersion(bytes));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 100);
  ::close(fd);
}

TEST(BinaryVersion, ValidVersionTexts) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"sha256:" + hex64, true},
      {"sha256:" + std::string(64, 'F'), true},
      {"sha256:" + std::string(63, 'a'), false},
      {"sha256:" + std::string(65, 'a'), false},
      {"sha256:" + std::string(63, 'a') + "g", false},
      {"SHA256:" + hex64, false},
      {"md5:" + hex64 + "abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validBinaryVersion(c.text), c.valid) << c.text;
}

TEST(BinaryCopy, SnapshotCopyHonoursTheLimitExactly) {
  TempDir t;
  t.Write("src", std::string(70000, 'x'));
  const std::string want = "sha256:" + base::Sha256Hex(std::string(70000, 'x'));
  for (int64_t limit : {int64_t{70000}, int64_t{69999}}) {
    SCOPED_TRACE(limit);
    int src = ::open(t.Path("src").c_str(), O_RDONLY);
    int dst = ::open(t.Path("dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto copy = copyBinarySnapshot(Bg(), dst, src, limit);
    ::close(src);
    ::close(dst);
    if (limit == 70000) {
      ASSERT_TRUE(copy.has_value()) << copy.error().Message();
      EXPECT_EQ(copy->size, 70000);
      EXPECT_EQ(copy->version, want);
      EXPECT_EQ(ReadFile(t.Path("dst")), std::string(70000, 'x'));
    } else {
      ASSERT_FALSE(copy.has_value());
      EXPECT_TRUE(copy.error().Is(ErrBinaryTooLarge));
    }
  }
}

TEST(BinaryCopy, VerifiedCopyNeverOverwritesAndRemovesAMismatch) {
  TempDir t;
  t.Write("src", "old bytes");
  t.Write("taken", "someone else's");
  const std::string want = "sha256:" + base::Sha256Hex("old bytes");

  auto onto = copyBinaryVersion(Bg(), t.Path("src"), t.Path("taken"), 0644, want);
  ASSERT_FALSE(onto.has_value());
  EXPECT_TRUE(onto.error().Is(base::ErrExist));
  EXPECT_EQ(ReadFile(t.Path("taken")), "someone else's");

  auto wrong = copyBinaryVersion(Bg(), t.Path("src"), t.Path("copy"), 0644, "sha256:" + std::string(64, '0'));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Is(ErrFileChanged));
  EXPECT_FALSE(base::Exists(t.Path("copy")));

  ASSERT_TRUE(copyBinaryVersion(Bg(), t.Path("src"), t.Path("copy"), 0100640, want).has_value());
  EXPECT_EQ(ReadFile(t.Path("copy")), "old bytes");
  EXPECT_EQ(ModeOf(t.Path("copy")), 0640u);
}

TEST(BinaryCopy, WithinRootIsLexicalAfterResolvingTheRoot) {
  TempDir t;
  ASSERT_TRUE(base::MkdirAll(t.Path("real")).has_value());
  ASSERT_EQ(::symlink(t.Path("real").c_str(), t.Path("root").c_str()), 0);
  EXPECT_TRUE(binaryPathWithinRoot(t.Path("root"), t.Path("real/x")));
  EXPECT_TRUE(binaryPathWithinRoot(t.Path("root"), t.Path("real")));
  EXPECT_FALSE(binaryPathWithinRoot(t.Path("root"), t.Path("real/../other")));
  EXPECT_FALSE(binaryPathWithinRoot(t.Path("missing"), t.Path("missing/x")));
}

TEST(BinaryCleanup, RemovesOnlyAbandonedEntries) {
  TempDir t;
  const int64_t now = 1800000000 * kSec;
  const std::string dir = ".zevarizov/binary-transactions/";
  struct Entry {
    std::string name;
    int64_t age_s;  // seconds since the last modification
    bool kept;
  } entries[] = {
      // Without a lease: one hour of grace.
      {"upload-1.stage", 3600, true},
      {"upload-2.stage", 3601, false},
      {"read-3.snapshot", 3601, false},
      // A stale lease: removed with its file once the file is also older than 180 s.
      {"upload-4.stage", 181, false},
      {"upload-4.stage.lease", 181, false},
      {"upload-5.stage", 100, true},
      {"upload-5.stage.lease", 181, true},
      // A fresh lease keeps even an old file.
      {"upload-6.stage", 7200, true},
      {"upload-6.stage.lease", 180, true},
      // A lease whose owner is gone.
      {"upload-7.stage.lease", 181, false},
      {"upload-8.stage.lease", 180, true},
      // Temporary journals: an hour, like unleased stages; journals are never touched.
      {"commit-9.tmp", 3600, true},
      {"commit-10.tmp", 3601, false},
      {"commit-0123456789abcdef.json", 99999, true},
      {"other", 99999, true},
  };
  for (const auto& e : entries) {
    t.Write(dir + e.name, "x");
    SetMtime(t.Path(dir + e.name), now - e.age_s * kSec);
  }
  ASSERT_TRUE(cleanupOrphanBinaryStages(t.Path(), now).has_value());
  for (const auto& e : entries) EXPECT_EQ(base::Exists(t.Path(dir + e.name)), e.kept) << e.name;

  TempDir empty;
  EXPECT_TRUE(cleanupOrphanBinaryStages(empty.Path(), now).has_value());
}

TEST(BinaryJournal, WritesAPrivateCompactJournalWithoutATemporaryFile) {
  TempDir t;
  binaryCommitJournal j;
  j.Operation = "create";
  j.ZarPath = "@home/a.bin";
  j.Stage = t.Path(".zevarizov/binary-transactions/upload-1.stage");
  j.Target = t.Path("a.bin");
  j.NewVersion = "sha256:" + std::string(64, 'a');
  auto path = writeBinaryCommitJournal(t.Path(), j);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(base::Dir(*path), t.Path(".zevarizov/binary-transactions"));
  EXPECT_EQ(binaryJournalID(base::Base(*path)).size(), 16u);
  EXPECT_EQ(ModeOf(*path), 0600u);
  std::string text = ReadFile(*path);
  EXPECT_TRUE(text.starts_with("{\"operation\":\"create\",\"zarPath\":\"@home/a.bin\",\"stage\":")) << text;
  EXPECT_NE(text.find("\"previous\":{\"id\":\"\",\"original\":\"\""), std::string::npos) << text;
  auto names = base::ReadDirNames(t.Path(".zevarizov/binary-transactions")).value();
  EXPECT_EQ(names.size(), 1u);  // no temporary file left
}

}  // namespace
}  // namespace zar::app
