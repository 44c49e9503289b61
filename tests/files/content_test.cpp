#include "files/index/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files/index/linkprobe.h"
#include "tempdir.h"

namespace zar::files {
namespace {

class ContentTest : public testing::TempDirTest {};

TEST(LinkProbeTest, Versions) {
  struct Case {
    std::string bytes;
    int64_t version;
    bool is_link;
  };
  const Case cases[] = {
      {"ZAR-LINK/1\n{}", 1, true},  {"ZAR-LINK/12\n", 12, true}, {"ZAR-LINK/0\n", 0, true},
      {"ZAR-LINK/-3\n", 0, true},   {"ZAR-LINK/x\n", 0, true},   {"ZAR-LINK/2", 0, true},
      {"ZAR-LINK/\n", 0, true},     {"ZAR-LINK/ 2\n", 0, true},  {"zar-link/1\n", 0, false},
      {"ZAR-LINK", 0, false},       {"", 0, false},
  };
  for (const Case& c : cases) {
    LinkProbeResult r = LinkProbe(c.bytes);
    EXPECT_EQ(r.version, c.version) << c.bytes;
    EXPECT_EQ(r.is_link, c.is_link) << c.bytes;
  }
}

TEST_F(ContentTest, LinkProbeFiles) {
  Write("link.txt", "ZAR-LINK/1\n{}");
  Write("big", std::string(10000, 'a'));
  EXPECT_TRUE(ProbeManagedLinkFile(Path("link.txt")));
  EXPECT_FALSE(ProbeManagedLinkFile(Path("big")));
  EXPECT_FALSE(ProbeManagedLinkFile(Path("missing")));
  EXPECT_EQ(readLinkProbeHead(Path("big"))->size(), 8192u);
  EXPECT_EQ(readLinkProbeHead(Path("link.txt")).value(), "ZAR-LINK/1\n{}");
  EXPECT_FALSE(readLinkProbeHead(Path("missing")).has_value());
}

TEST(ContentLimits, ByName) {
  EXPECT_TRUE(IsLabSnapshot("a/B.D64IRA"));
  EXPECT_FALSE(IsLabSnapshot("x.d64ira/readme"));
  EXPECT_EQ(ContentReadLimit("movie.MKV"), kLargeReadLimit);
  EXPECT_EQ(ContentReadLimit("game.SWF"), kLargeReadLimit);
  EXPECT_EQ(ContentReadLimit("x.d64ira"), kLargeReadLimit);
  EXPECT_EQ(ContentReadLimit("photo.jpg"), kNormalReadLimit);
  EXPECT_EQ(ContentReadLimit("notes"), kNormalReadLimit);
}

TEST_F(ContentTest, Windows) {
  Write("small.txt", "0123456789");
  auto c = ReadContent(dir_, "./small.txt", 0, 0);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->Rel, "small.txt");
  EXPECT_EQ(c->Type, "text/plain; charset=utf-8");
  EXPECT_EQ(c->Data, "0123456789");
  EXPECT_EQ(c->Length, 10);
  EXPECT_EQ(c->Size, 10);
  EXPECT_FALSE(c->Truncated);

  struct Case {
    int64_t offset, length;
    int64_t want_offset, want_length;
    bool truncated;
  };
  const Case cases[] = {
      {-5, 3, 0, 3, true}, {4, 3, 4, 3, true}, {7, 3, 7, 3, false}, {8, 100, 8, 2, false}, {50, 0, 10, 0, false},
  };
  for (const Case& k : cases) {
    auto w = ReadContent(dir_, "small.txt", k.offset, k.length);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->Offset, k.want_offset) << k.offset;
    EXPECT_EQ(w->Length, k.want_length) << k.offset;
    EXPECT_EQ(w->Data, std::string("0123456789").substr(k.want_offset, k.want_length));
    EXPECT_EQ(w->Truncated, k.truncated) << k.offset << "/" << k.length;
  }
}

TEST_F(ContentTest, Limits) {
  Write("big.txt", std::string(3 << 20, 'x'));
  auto d = ReadContent(dir_, "big.txt", 0, 0);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Length, kDefaultReadWindow);
  EXPECT_TRUE(d->Truncated);
  auto n = ReadContent(dir_, "big.txt", 0, 5000000);
  EXPECT_EQ(n->Length, kNormalReadLimit);
  EXPECT_TRUE(n->Truncated);

  // Lab snapshots without a length come back whole up to the large limit; sparse
  // files keep the test light on disk.
  auto sparse = [&](const char* rel, off_t size) {
    int fd = ::open(Path(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  sparse("lab.D64IRA", 20 << 20);
  auto lab = ReadContent(dir_, "lab.D64IRA", 0, 0);
  EXPECT_EQ(lab->Length, 20 << 20);
  EXPECT_FALSE(lab->Truncated);
  EXPECT_EQ(lab->Type, "application/vnd.zar.d64ira+json");
  sparse("huge.d64ira", 40 << 20);
  auto huge = ReadContent(dir_, "huge.d64ira", 0, 0);
  EXPECT_EQ(huge->Length, kLargeReadLimit);
  EXPECT_TRUE(huge->Truncated);
}

TEST_F(ContentTest, TypesAndErrors) {
  Write("notes.txt", "ZAR-LINK/1\n{\"target\":\"x\"}");
  EXPECT_EQ(ReadContent(dir_, "notes.txt", 5, 2)->Type, "application/vnd.zar.link+json");
  Mkdir("folder");
  EXPECT_TRUE(ReadContent(dir_, "folder", 0, 0).error().Is(ErrIsDirectory));
  EXPECT_TRUE(ReadContent(dir_, "missing", 0, 0).error().Is(ErrNotFound));
  for (const char* rel : {"", ".", "../x", "a/../../x"})
    EXPECT_TRUE(ReadContent(dir_, rel, 0, 0).error().Is(ErrPathEscapes)) << rel;
  EXPECT_TRUE(ReadContentAt(Path("notes.txt"), "", 0, 0).error().Is(ErrPathEscapes));
  auto at = ReadContentAt(Path("notes.txt"), "renamed.md", 0, 3);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->Data, "ZAR");
  EXPECT_EQ(at->Rel, "renamed.md");
}

TEST_F(ContentTest, LinksOutOfTheVolumeAreRefused) {
  Mkdir("vol/sub");
  Write("secret.key", "top secret");
  Write("vol/sub/real.txt", "inside");
  Symlink(Path("secret.key"), "vol/escape.txt");
  Symlink("/etc/passwd", "vol/passwd");
  Symlink(Path(""), "vol/up");
  Symlink("sub/real.txt", "vol/ok.txt");
  Symlink(Path("vol/sub/real.txt"), "vol/abs-ok.txt");
  std::string vol = Path("vol");
  for (const char* rel : {"escape.txt", "passwd", "up/secret.key"}) {
    auto c = ReadContent(vol, rel, 0, 0);
    ASSERT_FALSE(c.has_value()) << rel;
    EXPECT_TRUE(c.error().Is(ErrPathEscapes)) << rel << ": " << c.error().Message();
    EXPECT_TRUE(ReadContentAt(vol + "/" + rel, rel, 0, 0, vol).error().Is(ErrPathEscapes));
    EXPECT_TRUE(OpenForServeAt(vol + "/" + rel, vol).error().Is(ErrPathEscapes));
  }
  EXPECT_EQ(ReadContent(vol, "ok.txt", 0, 0)->Data, "inside");
  EXPECT_EQ(ReadContent(vol, "abs-ok.txt", 0, 0)->Data, "inside");
  // A dangling link is a missing file.
  Symlink("nowhere", "vol/dangling");
  EXPECT_TRUE(ReadContent(vol, "dangling", 0, 0).error().Is(ErrNotFound));
}

TEST_F(ContentTest, OpenForServe) {
  Write("a.bin", "abcdef");
  auto f = OpenForServeAt(Path("a.bin"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Info.size, 6);
  EXPECT_TRUE(f->Info.IsRegular());
  char buf[3];
  EXPECT_EQ(::pread(f->File.Get(), buf, 3, 2), 3);
  EXPECT_EQ(std::string(buf, 3), "cde");

  Mkdir("dir");
  // Count open descriptors before and after: the refused folder must not stay open.
  auto count_fds = [] {
    auto names = base::ReadDirNames("/proc/self/fd");
    return names ? names->size() : 0;
  };
  size_t before = count_fds();
  EXPECT_TRUE(OpenForServeAt(Path("dir")).error().Is(ErrIsDirectory));
  EXPECT_EQ(count_fds(), before);
  EXPECT_TRUE(OpenForServeAt(Path("none")).error().Is(ErrNotFound));
}

struct Node {
  std::string Permissions;
  base::Time Modified;
  std::optional<base::Time> Created;
  std::string Symlink;
};

TEST_F(ContentTest, FillDirStat) {
  Mkdir("d");
  ASSERT_EQ(::chmod(Path("d").c_str(), 0750), 0);
  Node n;
  FillDirStat(&n, Path("d"));
  EXPECT_EQ(n.Permissions, "0750");
  EXPECT_FALSE(n.Modified.IsZero());
  ASSERT_TRUE(n.Created.has_value());
  EXPECT_LE(*n.Created, base::Time::Now());
  EXPECT_TRUE(n.Symlink.empty());

  Symlink("d", "l");
  Node link;
  FillDirStat(&link, Path("l"));
  EXPECT_EQ(link.Symlink, "d");
  EXPECT_EQ(link.Permissions, "0777");

  Node untouched{"keep", base::Time::FromUnix(5), std::nullopt, "s"};
  FillDirStat(&untouched, Path("missing"));
  FillDirStat(&untouched, "");
  EXPECT_EQ(untouched.Permissions, "keep");
  EXPECT_EQ(untouched.Modified, base::Time::FromUnix(5));
  EXPECT_EQ(untouched.Symlink, "s");
  FillDirStat<Node>(nullptr, Path("d"));
}

TEST_F(ContentTest, BirthTime) {
  Write("f", "x");
  auto st = base::Stat(Path("f"));
  ASSERT_TRUE(st.has_value());
  auto bt = birthTime(Path("f"), *st);
  ASSERT_TRUE(bt.has_value());
  EXPECT_LE(*bt, base::Time::FromUnixNano(st->mtime_ns));
  EXPECT_GT(bt->Year(), 2000);
}

// procfs keeps no birth time: such a file has no creation time, not its modification time.
TEST_F(ContentTest, NoBirthTimeMeansNoCreationTime) {
  const std::string proc = "/proc/self/status";
  auto st = base::Stat(proc);
  if (!st) GTEST_SKIP() << "no " << proc;
  EXPECT_NE(st->mtime_ns, 0);
  EXPECT_FALSE(birthTime(proc, *st).has_value());
  auto facts = ReadDirStat("/proc/sys");
  ASSERT_TRUE(facts.has_value());
  EXPECT_FALSE(facts->Created.has_value());
  Node kept{"", base::Time(), base::Time::FromUnix(5), ""};
  FillDirStat(&kept, "/proc/sys");
  EXPECT_EQ(kept.Created, base::Time::FromUnix(5));
}

}  // namespace
}  // namespace zar::files
