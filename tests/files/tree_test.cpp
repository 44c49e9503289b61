#include "files/index/tree.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../support/unprivileged.h"
#include "base/oserror.h"
#include "tempdir.h"

namespace zar::files {
namespace {

class Tree : public testing::TempDirTest {
 protected:
  std::string Read(std::string_view rel) {
    auto r = base::ReadFileLimited(Path(rel), 1 << 24);
    return r ? *r : "<missing>";
  }
};

TEST_F(Tree, CopyTreeWithLinks) {
  Write("src/a.txt", "hello");
  Write("src/sub/b.bin", std::string(200000, 'b'));
  Symlink("../a.txt", "src/sub/link");
  ASSERT_EQ(::chmod(Path("src/a.txt").c_str(), 0600), 0);

  std::vector<std::tuple<int64_t, int64_t, std::string>> reports;
  auto st = CopyContext(base::Context::Background(), Path("src"), Path("dst"),
                        [&](int64_t b, int64_t e, const std::string& p) { reports.emplace_back(b, e, p); });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(Read("dst/a.txt"), "hello");
  EXPECT_EQ(Read("dst/sub/b.bin"), std::string(200000, 'b'));
  char target[64] = {};
  ASSERT_GT(::readlink(Path("dst/sub/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../a.txt");
  EXPECT_EQ(base::Stat(Path("dst/a.txt"))->mode & 0777, 0600u);

  // Bytes never decrease; each finished file or link adds one entry; the report at
  // the end of a file repeats its final byte count.
  ASSERT_FALSE(reports.empty());
  int64_t last_bytes = 0, last_entries = 0;
  for (auto& [b, e, p] : reports) {
    EXPECT_GE(b, last_bytes);
    EXPECT_TRUE(e == last_entries || e == last_entries + 1);
    if (e == last_entries + 1 && p == Path("src/sub/b.bin")) {
      EXPECT_EQ(b, last_bytes);
    }
    last_bytes = b;
    last_entries = e;
  }
  EXPECT_EQ(last_bytes, 200005);
  EXPECT_EQ(last_entries, 3);
  // The 200000-byte file shows progress while it is copied (four chunks).
  int chunk_reports = 0;
  for (auto& [b, e, p] : reports) chunk_reports += p == Path("src/sub/b.bin");
  EXPECT_EQ(chunk_reports, 5);
}

TEST_F(Tree, CopyOntoExistingLeavesItAlone) {
  Write("src/a", "new");
  Write("dst/keep", "old");
  Write("file", "x");
  Write("other", "y");
  auto st = CopyContext(base::Context::Background(), Path("src"), Path("dst"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::ErrExist));
  EXPECT_EQ(Read("dst/keep"), "old");
  EXPECT_TRUE(CopyContext(base::Context::Background(), Path("file"), Path("other")).error().Is(base::ErrExist));
  EXPECT_EQ(Read("other"), "y");
  EXPECT_TRUE(CopyContext(base::Context::Background(), Path("missing"), Path("n")).error().Is(base::ErrNotExist));
  EXPECT_FALSE(base::Exists(Path("n")));
}

TEST_F(Tree, FailedCopyRemovesPartialTree) {
  Write("src/a", "1");
  Write("src/b", "2");
  ASSERT_EQ(::chmod(Path("src/b").c_str(), 0), 0);
  zar::testing::GiveToNobody(Path(""));
  zar::testing::ProbeResult r = zar::testing::RunAsNobody([&](std::string& text) {
    auto st = CopyContext(base::Context::Background(), Path("src"), Path("dst"));
    text = st ? "copied" : st.error().Message();
    return !st && st.error().Is(base::ErrPermission) ? 0 : 1;
  });
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_FALSE(base::Exists(Path("dst")));
}

TEST_F(Tree, SpecialFilesAreRefused) {
  Mkdir("src");
  ASSERT_EQ(::mkfifo(Path("src/pipe").c_str(), 0644), 0);
  auto st = CopyContext(base::Context::Background(), Path("src"), Path("dst"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrNotRegular));
  EXPECT_FALSE(base::Exists(Path("dst")));
}

TEST_F(Tree, CancelledCopyLeavesNoDestination) {
  Write("src/a", std::string(300000, 'a'));
  Write("src/b", "b");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancel from inside the copy, after its first chunk.
  auto st = CopyContext(ctx, Path("src"), Path("dst"), [&](int64_t, int64_t, const std::string&) { cancel(); });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::ErrCanceled));
  EXPECT_FALSE(base::Exists(Path("dst")));

  // Already cancelled: nothing is touched.
  Write("dst2/keep", "k");
  EXPECT_TRUE(CopyContext(ctx, Path("src"), Path("dst2")).error().Is(base::ErrCanceled));
  EXPECT_EQ(Read("dst2/keep"), "k");
}

TEST_F(Tree, CopyIntoItselfIsRefused) {
  Write("src/sub/a", "1");
  for (const char* dst : {"src/copy", "src/sub/copy", "src"}) {
    auto st = CopyContext(base::Context::Background(), Path("src"), Path(dst));
    ASSERT_FALSE(st.has_value()) << dst;
    EXPECT_NE(st.error().Message().find("into itself"), std::string::npos) << dst;
  }
  EXPECT_FALSE(base::Exists(Path("src/copy")));
  EXPECT_FALSE(base::Exists(Path("src/sub/copy")));
  // A sibling whose name begins with the source's is fine.
  EXPECT_TRUE(CopyContext(base::Context::Background(), Path("src"), Path("src2")).has_value());
}

TEST_F(Tree, Relocate) {
  Write("a/f", "1");
  ASSERT_TRUE(relocate(Path("a"), Path("b"), false).has_value());
  EXPECT_EQ(Read("b/f"), "1");
  EXPECT_FALSE(base::Exists(Path("a")));
  // The copy-and-delete path, as used between volumes.
  ASSERT_TRUE(relocate(Path("b"), Path("c"), true).has_value());
  EXPECT_EQ(Read("c/f"), "1");
  EXPECT_FALSE(base::Exists(Path("b")));
  // Neither path replaces an existing destination.
  Write("x", "x");
  Write("y", "y");
  EXPECT_TRUE(relocate(Path("x"), Path("y"), false).error().Is(base::ErrExist));
  EXPECT_TRUE(relocate(Path("x"), Path("y"), true).error().Is(base::ErrExist));
  EXPECT_EQ(Read("x"), "x");
  EXPECT_EQ(Read("y"), "y");
}

TEST_F(Tree, RelocateAcrossDevices) {
  struct stat here, shm;
  if (::stat(dir_.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev ||
      ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second writable file system";
  zar::testing::TempDir other("/dev/shm/zar-files-");
  ASSERT_FALSE(other.Path().empty());
  Write("a/f", "cross");
  Status st = relocate(Path("a"), other.Path() + "/a", false);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(base::ReadFileLimited(other.Path() + "/a/f", 100).value_or(""), "cross");
  EXPECT_FALSE(base::Exists(Path("a")));
}

TEST_F(Tree, RenameNoReplace) {
  Write("a", "A");
  Write("b", "B");
  Status st = RenameNoReplace(Path("a"), Path("b"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::ErrExist));
  EXPECT_EQ(Read("a"), "A");
  EXPECT_EQ(Read("b"), "B");
  EXPECT_TRUE(RenameNoReplace(Path("a"), Path("c")).has_value());
  EXPECT_EQ(Read("c"), "A");
  EXPECT_FALSE(RenameNoReplace(Path("c") + std::string(1, '\0') + "x", Path("d")).has_value());
  EXPECT_EQ(Read("c"), "A");
}

TEST_F(Tree, Snapshots) {
  Write("t/a", "abc");
  Write("t/sub/b", "12345");
  Symlink("a", "t/link");
  const auto bg = base::Context::Background();
  auto s1 = SnapshotTreeContext(bg, Path("t"));
  ASSERT_TRUE(s1.has_value()) << s1.error().Message();
  EXPECT_EQ(s1->Bytes, 8);
  EXPECT_EQ(s1->Files, 3);
  EXPECT_EQ(*SnapshotTreeContext(bg, Path("t")), *s1);
  EXPECT_EQ(TreeSizeContext(bg, Path("t")).value(), 8);

  // Touching a modification time changes the signature.
  struct timeval tv[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimes(Path("t/a").c_str(), tv), 0);
  auto s2 = SnapshotTreeContext(bg, Path("t"));
  EXPECT_NE(s2->Signature, s1->Signature);
  EXPECT_EQ(s2->Bytes, s1->Bytes);
  // So do a rename and a new link target.
  ASSERT_EQ(::rename(Path("t/sub/b").c_str(), Path("t/sub/c").c_str()), 0);
  auto s3 = SnapshotTreeContext(bg, Path("t"));
  EXPECT_NE(s3->Signature, s2->Signature);
  ASSERT_EQ(::unlink(Path("t/link").c_str()), 0);
  Symlink("sub", "t/link");
  EXPECT_NE(SnapshotTreeContext(bg, Path("t"))->Signature, s3->Signature);

  auto one = SnapshotTreeContext(bg, Path("t/a"));
  EXPECT_EQ(one->Files, 1);
  EXPECT_EQ(one->Bytes, 3);
  EXPECT_EQ(SnapshotTreeContext(bg, Path("t/link"))->Bytes, 0);
  EXPECT_TRUE(SnapshotTreeContext(bg, Path("none")).error().Is(base::ErrNotExist));

  int64_t last = -1;
  int calls = 0;
  ASSERT_TRUE(SnapshotTreeContext(bg, Path("t"), [&](int64_t, int64_t files, const std::string&) {
                EXPECT_EQ(files, last + (last < 0 ? 2 : 1));
                last = files;
                ++calls;
              }).has_value());
  EXPECT_EQ(calls, 3);

  auto [ctx, cancel] = base::WithCancel(bg);
  cancel();
  EXPECT_TRUE(SnapshotTreeContext(ctx, Path("t")).error().Is(base::ErrCanceled));
}

}  // namespace
}  // namespace zar::files
