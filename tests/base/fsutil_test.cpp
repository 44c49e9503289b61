#include "base/fsutil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/oserror.h"

namespace {

namespace b = zar::base;
using Names = std::vector<std::string>;

class FsUtil : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = b::MakeTempDir("zar-fsutil-");
    ASSERT_TRUE(dir.has_value()) << dir.error().Message();
    root_ = *dir;
  }
  void TearDown() override {
    auto st = b::RemoveAll(root_);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_FALSE(b::Exists(root_));
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  void Put(const std::string& rel, const std::string& data) const {
    std::ofstream(P(rel), std::ios::binary) << data;
  }
  std::string Get(const std::string& rel) const {
    std::ifstream in(P(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  Names List(const std::string& rel = "") const {
    auto names = b::ReadDirNames(rel.empty() ? root_ : P(rel));
    EXPECT_TRUE(names.has_value());
    return names.value_or(Names{});
  }

  std::string root_;
};

TEST_F(FsUtil, WriteFileAtomicCreatesAndReplacesWithoutLeftovers) {
  ASSERT_TRUE(b::WriteFileAtomic(P("f.txt"), "first", 0600).has_value());
  EXPECT_EQ(Get("f.txt"), "first");
  ASSERT_TRUE(b::WriteFileAtomic(P("f.txt"), std::string(100000, 'x')).has_value());
  EXPECT_EQ(Get("f.txt"), std::string(100000, 'x'));
  ASSERT_TRUE(b::WriteFileAtomic(P("f.txt"), "").has_value());
  EXPECT_EQ(Get("f.txt"), "");
  EXPECT_EQ(List(), Names{"f.txt"});

  // The mode of the call applies (not the old file's); umask cannot clear 0600 bits.
  auto fi = b::Stat(P("f.txt"));
  ASSERT_TRUE(fi.has_value());
  EXPECT_EQ(fi->mode & 0600, 0600u);

  // A relative path writes into the current folder.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  auto rel = b::WriteFileAtomic("rel.txt", "r");
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(rel.has_value()) << rel.error().Message();
  EXPECT_EQ(Get("rel.txt"), "r");
}

TEST_F(FsUtil, WriteFileAtomicFailureKeepsOldAndCleansUp) {
  // Renaming a file over a non-empty folder fails after the data was written.
  ASSERT_TRUE(b::MkdirAll(P("target/inner")).has_value());
  auto st = b::WriteFileAtomic(P("target"), "data");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("rename " + P("target")), std::string::npos) << st.error().Message();
  EXPECT_EQ(List(), Names{"target"});
  EXPECT_EQ(List("target"), Names{"inner"});

  // The folder part is a file: nothing can be created.
  Put("plain", "x");
  st = b::WriteFileAtomic(P("plain/child"), "data");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(b::ErrNotExist)) << st.error().Message();

  // A write cut short (file size limit; we run as root, so permissions cannot fail it).
  Put("old.txt", "old contents");
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto prev_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  st = b::WriteFileAtomic(P("old.txt"), std::string(5000, 'n'));
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, prev_handler);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(b::OsCode(st.error()), EFBIG) << st.error().Message();
  EXPECT_EQ(Get("old.txt"), "old contents");
  EXPECT_EQ(List(), (Names{"old.txt", "plain", "target"}));
}

// Every planned failure of the write, fsync or rename of a writer leaves the old
// content and no temporary file, for the path writer and the folder-relative one alike.
TEST_F(FsUtil, APlannedWriteFsyncOrRenameFailureKeepsTheOldFile) {
  Put("f.txt", "old");
  int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  struct Case {
    b::FileOp op;
    const char* name;
  } cases[] = {{b::FileOp::Write, "write"}, {b::FileOp::Fsync, "fsync"}, {b::FileOp::Rename, "rename"}};
  for (const Case& c : cases) {
    for (bool at : {false, true}) {
      // The second operation fails: the first write passes.
      b::FailNthFileOpForTest(c.op, 2, ENOSPC);
      ASSERT_TRUE(at ? b::WriteFileAtomicAt(dir, "g.txt", "g") : b::WriteFileAtomic(P("g.txt"), "g"));
      zar::Status st = at ? b::WriteFileAtomicAt(dir, "f.txt", "new") : b::WriteFileAtomic(P("f.txt"), "new");
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(b::OsCode(st.error()), ENOSPC) << c.name;
      EXPECT_NE(st.error().Message().find(c.name), std::string::npos) << st.error().Message();
      EXPECT_EQ(Get("f.txt"), "old") << c.name;
      EXPECT_EQ(List(), (Names{"f.txt", "g.txt"})) << c.name;
      // Once only.
      ASSERT_TRUE(b::WriteFileAtomic(P("h.txt"), "h"));
      ASSERT_TRUE(b::Beneath::Open(root_)->Unlink("h.txt"));
    }
  }
  b::ClearFileFaultsForTest();
  ::close(dir);
}

// A streamed file stays in the folder it was opened in, takes or refuses a name as
// asked, and leaves no temporary when it is dropped, fails or is never placed.
TEST_F(FsUtil, APendingFileIsPlacedInItsOwnFolderOrLeavesNothing) {
  ASSERT_TRUE(b::MkdirAll(P("d")));
  Put("d/taken", "old");
  auto folder = b::Beneath::Open(P("d"));
  ASSERT_TRUE(folder);
  {
    auto f = b::PendingFileAt::Create(folder->Fd(), ".t1", P("d"));
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE(f->Write("ab"));
    ASSERT_TRUE(f->Write("c"));
    ASSERT_TRUE(f->Sync());
    ASSERT_TRUE(f->Close());
    // The folder moved meanwhile: the file follows it, not its old name.
    ASSERT_EQ(::rename(P("d").c_str(), P("e").c_str()), 0);
    ASSERT_TRUE(b::MkdirAll(P("d")));
    auto refused = f->PlaceNew("taken");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(b::ErrExist)) << refused.error().Message();
    ASSERT_TRUE(f->PlaceNew("fresh"));
  }
  EXPECT_EQ(Get("e/fresh"), "abc");
  EXPECT_EQ(Get("e/taken"), "old");
  EXPECT_FALSE(b::Exists(P("d/fresh")));
  EXPECT_FALSE(b::PendingFileAt::Create(folder->Fd(), "taken", P("e")).has_value());

  struct Case {
    b::FileOp op;
    bool fails;  // a planned failure, else a planned stop that lets the operation go on
  } cases[] = {{b::FileOp::Write, true}, {b::FileOp::Fsync, true}, {b::FileOp::Rename, true}, {b::FileOp::Rename, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    bool stopped = false;
    if (c.fails) {
      b::FailNthFileOpForTest(c.op, 1, EIO);
    } else {
      b::StopAtNthFileOpForTest(c.op, 1, [&] {
        stopped = true;
        EXPECT_TRUE(b::Exists(P("e/.t2")));
      });
    }
    {
      auto f = b::PendingFileAt::Create(folder->Fd(), ".t2", P("e"));
      ASSERT_TRUE(f);
      zar::Status st = f->Write("new");
      if (st) st = f->Sync();
      if (st) st = f->Close();
      if (st) st = f->PlaceOver("taken");
      EXPECT_EQ(st.has_value(), !c.fails);
      EXPECT_EQ(stopped, !c.fails);
    }
    b::ClearFileFaultsForTest();
    EXPECT_EQ(Get("e/taken"), c.fails ? "old" : "new");
    EXPECT_FALSE(b::Exists(P("e/.t2")));
  }
}

TEST_F(FsUtil, WriteFileAtomicAtWritesOneEntryWithItsExactMode) {
  int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const mode_t old_mask = ::umask(077);
  auto st = b::WriteFileAtomicAt(dir, "f.txt", "data", 0644);
  ::umask(old_mask);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Get("f.txt"), "data");
  EXPECT_EQ(b::Stat(P("f.txt"))->mode & 0777, 0644u);
  ASSERT_TRUE(b::WriteFileAtomicAt(dir, "f.txt", "more", 0600));
  EXPECT_EQ(Get("f.txt"), "more");
  EXPECT_EQ(b::Stat(P("f.txt"))->mode & 0777, 0600u);
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(b::WriteFileAtomicAt(dir, bad, "x")) << bad;
  EXPECT_EQ(List(), Names{"f.txt"});
  ::close(dir);
}

TEST_F(FsUtil, Sha256FileHashesFromTheOffsetUpToTheLimit) {
  Put("f", "xxabc");
  int fd = ::open(P("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
  EXPECT_EQ(b::Sha256File(fd, 3).value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  auto over = b::Sha256File(fd, 4);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(b::ErrTooLarge));
  ::close(fd);
}

// Every operation stays inside the folder opened once: a link that leads out, "..", and
// a folder swapped for a link after the open are refused, and the last entry of a path
// is never followed.
TEST_F(FsUtil, BeneathKeepsEveryOperationInsideItsFolder) {
  ASSERT_TRUE(b::MkdirAll(P("root")));
  ASSERT_TRUE(b::MkdirAll(P("outside")));
  Put("outside/secret", "s");
  ASSERT_EQ(::symlink(P("outside").c_str(), P("root/out").c_str()), 0);
  ASSERT_EQ(::symlink("../outside/secret", P("root/rel-out").c_str()), 0);
  auto in = b::Beneath::Open(P("root"));
  ASSERT_TRUE(in) << in.error().Message();

  ASSERT_TRUE(in->MkdirAll("a/b/c"));
  ASSERT_TRUE(in->MkdirAll("a/b/c"));  // again: already there
  ASSERT_TRUE(in->WriteFile("a/b/c/f.txt", "data"));
  EXPECT_EQ(Get("root/a/b/c/f.txt"), "data");
  auto fd = in->OpenFile("a/b/c/f.txt", O_RDONLY);
  ASSERT_TRUE(fd);
  ::close(*fd);
  ASSERT_TRUE(in->Rename("a/b/c/f.txt", "a/g.txt"));
  EXPECT_EQ(Get("root/a/g.txt"), "data");
  ASSERT_TRUE(in->Unlink("a/g.txt"));
  EXPECT_FALSE(b::Exists(P("root/a/g.txt")));

  for (const char* out : {"out/secret", "../outside/secret", "/etc/passwd", "rel-out"}) {
    EXPECT_FALSE(in->OpenFile(out, O_RDONLY)) << out;
  }
  for (const char* out : {"out/new", "../outside/new", "/tmp/new"}) {
    EXPECT_FALSE(in->WriteFile(out, "w")) << out;
    EXPECT_FALSE(in->Rename("a/b", out)) << out;
    EXPECT_FALSE(in->Unlink(out)) << out;
  }
  EXPECT_EQ(List("outside"), Names{"secret"});
  EXPECT_FALSE(in->MkdirAll("out/made"));
  EXPECT_FALSE(b::Exists(P("outside/made")));
  EXPECT_FALSE(in->MkdirAll("rel-out"));
  // A link is removed or renamed itself, never what it names.
  ASSERT_TRUE(in->Rename("out", "out2"));
  ASSERT_TRUE(in->Unlink("out2"));
  EXPECT_EQ(Get("outside/secret"), "s");

  // The folder swapped for a link to elsewhere after it was opened: the descriptor still
  // names the folder that was opened.
  ASSERT_EQ(::rename(P("root").c_str(), P("moved").c_str()), 0);
  ASSERT_EQ(::symlink(P("outside").c_str(), P("root").c_str()), 0);
  ASSERT_TRUE(in->WriteFile("late.txt", "late"));
  EXPECT_EQ(Get("moved/late.txt"), "late");
  EXPECT_FALSE(b::Exists(P("outside/late.txt")));
}

TEST_F(FsUtil, ReplaceFileAtomicTakesOverPermissionsAndOwnerWherePermitted) {
  Put("f.txt", "old");
  ASSERT_EQ(chmod(P("f.txt").c_str(), 04751), 0);
  ASSERT_TRUE(b::ReplaceFileAtomic(P("f.txt"), "new").has_value());
  EXPECT_EQ(Get("f.txt"), "new");
  EXPECT_EQ(b::Stat(P("f.txt"))->mode & 07777, 0751u) << "set-id bits are not carried over";
  EXPECT_EQ(List(), Names{"f.txt"});

  ASSERT_EQ(symlink("f.txt", P("link").c_str()), 0);
  EXPECT_FALSE(b::ReplaceFileAtomic(P("link"), "x").has_value());
  EXPECT_TRUE(b::ReplaceFileAtomic(P("missing"), "x").error().Is(b::ErrNotExist));
  EXPECT_EQ(Get("f.txt"), "new");

  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up a file of another user";
  // A user who may not give files away still replaces a file it may write; the new
  // file is its own.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_TRUE(b::MkdirAll(P("open")).has_value());
  ASSERT_EQ(chmod(P("open").c_str(), 0777), 0);
  Put("open/g.txt", "root's");
  ASSERT_EQ(chmod(P("open/g.txt").c_str(), 0666), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(b::ReplaceFileAtomic(P("open/g.txt"), "nobody's").has_value() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Get("open/g.txt"), "nobody's");
  struct stat st {};
  ASSERT_EQ(stat(P("open/g.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(FsUtil, ReadFileLimited) {
  Put("ten", "0123456789");
  Put("empty", "");
  auto at = b::ReadFileLimited(P("ten"), 10);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at, "0123456789");
  EXPECT_EQ(b::ReadFileLimited(P("ten"), 1 << 20).value_or(""), "0123456789");
  EXPECT_EQ(b::ReadFileLimited(P("empty"), 0).value_or("x"), "");

  auto over = b::ReadFileLimited(P("ten"), 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(b::ErrTooLarge));
  EXPECT_EQ(over.error().Message(), "read " + P("ten") + ": file too large");

  // /proc files claim size 0, so only the bounded read can notice.
  auto proc = b::ReadFileLimited("/proc/self/status", 16);
  ASSERT_FALSE(proc.has_value());
  EXPECT_TRUE(proc.error().Is(b::ErrTooLarge));
  EXPECT_TRUE(b::ReadFileLimited("/proc/self/status", 1 << 20).has_value());
  // They come a page or so per read: all of one is read, not its first piece.
  auto smaps = b::ReadFileLimited("/proc/self/smaps", 64 << 20);
  ASSERT_TRUE(smaps.has_value());
  EXPECT_GT(smaps->size(), 16384u);
  EXPECT_EQ(smaps->back(), '\n');
  const std::string big = std::string(300000, 'b') + "end";
  Put("big", big);
  EXPECT_EQ(b::ReadFileLimited(P("big"), 1 << 20).value_or(""), big);

  auto missing = b::ReadFileLimited(P("nope"), 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(b::ErrNotExist));
  EXPECT_FALSE(b::ReadFileLimited(root_, 10).has_value());
}

TEST_F(FsUtil, RenameNoReplace) {
  using RenameFn = zar::Status (*)(const std::string&, const std::string&);
  for (RenameFn rename : {&b::RenameNoReplace, &b::internal::renameByLink}) {
    Put("a", "A");
    Put("b", "B");
    auto st = rename(P("a"), P("b"));
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(b::ErrExist)) << st.error().Message();
    EXPECT_EQ(st.error().Message(), "rename " + P("a") + " " + P("b") + ": file exists");
    EXPECT_EQ(Get("a"), "A");
    EXPECT_EQ(Get("b"), "B");

    ASSERT_TRUE(rename(P("a"), P("c")).has_value());
    EXPECT_EQ(Get("c"), "A");
    EXPECT_EQ(List(), (Names{"b", "c"}));
    ASSERT_TRUE(b::RemoveAll(P("b")).has_value());
    ASSERT_TRUE(b::RemoveAll(P("c")).has_value());
  }
  // Folders move too, and refuse an existing folder.
  ASSERT_TRUE(b::MkdirAll(P("d1/x")).has_value());
  ASSERT_TRUE(b::MkdirAll(P("d2")).has_value());
  EXPECT_TRUE(b::RenameNoReplace(P("d1"), P("d2")).error().Is(b::ErrExist));
  ASSERT_TRUE(b::RenameNoReplace(P("d1"), P("d3")).has_value());
  EXPECT_EQ(List("d3"), Names{"x"});
  EXPECT_TRUE(b::RenameNoReplace(P("gone"), P("d4")).error().Is(b::ErrNotExist));
}

class FsWalk : public FsUtil {
 protected:
  void SetUp() override {
    FsUtil::SetUp();
    // root/{B/ a c/{x, y/z} link->c}; "B" sorts before "a" by bytes.
    ASSERT_TRUE(b::MkdirAll(P("c/y")).has_value());
    ASSERT_TRUE(b::MkdirAll(P("B")).has_value());
    Put("a", "");
    Put("c/x", "");
    Put("c/y/z", "");
    ASSERT_EQ(symlink("c", P("link").c_str()), 0);
  }
  // Relative paths visited, with a mark for folders, links and errors.
  Names Visit(const std::function<b::WalkAction(const std::string&, const b::DirEntry&)>& decide =
                  nullptr) {
    Names seen;
    b::Walk(root_, [&](const std::string& path, const b::DirEntry& e, const zar::Error* err) {
      std::string rel = path == root_ ? "." : path.substr(root_.size() + 1);
      if (e.IsDir()) rel += "/";
      if (e.IsSymlink()) rel += "@";
      if (err) rel += "!" + std::string(err->Is(b::ErrNotExist) ? "missing" : "error");
      seen.push_back(rel);
      return decide ? decide(path, e) : b::WalkAction::Continue;
    });
    return seen;
  }
};

TEST_F(FsWalk, OrderAndLinksNotEntered) {
  EXPECT_EQ(Visit(), (Names{"./", "B/", "a", "c/", "c/x", "c/y/", "c/y/z", "link@"}));
  // The root itself as a link is reported and not entered.
  Names seen;
  b::Walk(P("link"), [&](const std::string& path, const b::DirEntry& e, const zar::Error* err) {
    seen.push_back(path + (e.IsSymlink() ? "@" : "") + (err ? "!" : ""));
    EXPECT_EQ(e.name, "link");
    return b::WalkAction::Continue;
  });
  EXPECT_EQ(seen, Names{P("link") + "@"});
}

TEST_F(FsWalk, SkipDirAndStop) {
  auto skip_c = [&](const std::string& path, const b::DirEntry&) {
    return path == P("c") ? b::WalkAction::SkipDir : b::WalkAction::Continue;
  };
  EXPECT_EQ(Visit(skip_c), (Names{"./", "B/", "a", "c/", "link@"}));

  // SkipDir on a file skips the rest of its folder.
  auto skip_after_x = [&](const std::string& path, const b::DirEntry&) {
    return path == P("c/x") ? b::WalkAction::SkipDir : b::WalkAction::Continue;
  };
  EXPECT_EQ(Visit(skip_after_x), (Names{"./", "B/", "a", "c/", "c/x", "link@"}));

  auto stop_at_y = [&](const std::string& path, const b::DirEntry&) {
    return path == P("c/y") ? b::WalkAction::Stop : b::WalkAction::Continue;
  };
  EXPECT_EQ(Visit(stop_at_y), (Names{"./", "B/", "a", "c/", "c/x", "c/y/"}));
}

TEST_F(FsWalk, ErrorsAreReportedAndTheWalkGoesOn) {
  // A folder that vanishes between being listed and being entered.
  auto remove_c = [&](const std::string& path, const b::DirEntry&) {
    if (path == P("a")) {
      EXPECT_TRUE(b::RemoveAll(P("c")).has_value());
    }
    return b::WalkAction::Continue;
  };
  EXPECT_EQ(Visit(remove_c), (Names{"./", "B/", "a", "c/", "c/!missing", "link@"}));

  Names seen;
  b::Walk(P("nothing"), [&](const std::string& path, const b::DirEntry& e, const zar::Error* err) {
    seen.push_back(path);
    EXPECT_EQ(e.name, "nothing");
    EXPECT_TRUE(err && err->Is(b::ErrNotExist));
    return b::WalkAction::Continue;
  });
  EXPECT_EQ(seen, Names{P("nothing")});
}

TEST_F(FsUtil, StatAndLinks) {
  Put("file", "12345");
  ASSERT_EQ(symlink("file", P("link").c_str()), 0);
  ASSERT_EQ(symlink("missing", P("dangling").c_str()), 0);

  auto st = b::Stat(P("link"));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->IsRegular());
  EXPECT_EQ(st->size, 5);
  EXPECT_GT(st->mtime_ns, 1000000000LL * 1000000000LL);  // after 2001
  auto lst = b::Lstat(P("link"));
  ASSERT_TRUE(lst.has_value());
  EXPECT_TRUE(lst->IsSymlink());
  EXPECT_NE(lst->ino, st->ino);
  EXPECT_EQ(lst->dev, st->dev);
  EXPECT_TRUE(b::Stat(root_)->IsDir());
  EXPECT_TRUE(b::Stat(P("dangling")).error().Is(b::ErrNotExist));

  EXPECT_TRUE(b::Exists(P("dangling")));
  EXPECT_FALSE(b::Exists(P("missing")));

  auto real = b::EvalSymlinks(P("link"));
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ(*real, *b::EvalSymlinks(root_) + "/file");
  EXPECT_TRUE(b::EvalSymlinks(P("dangling")).error().Is(b::ErrNotExist));
}

// The resolved path and the failure agree with realpath's wherever the kernel's walk
// can end: through linked folders and relative links, ".." after a link, a pipe (looked
// at, never opened), a loop, a file used as a folder, and names that do not exist.
TEST_F(FsUtil, EvalSymlinksAgreesWithRealpath) {
  ASSERT_TRUE(b::MkdirAll(P("real/deep/er")).has_value());
  Put("real/deep/er/f.txt", "x");
  ASSERT_EQ(::symlink("real/deep", P("up").c_str()), 0);
  ASSERT_EQ(::symlink("../real/deep/er", P("real/back").c_str()), 0);
  ASSERT_EQ(::symlink(P("real/deep/er/f.txt").c_str(), P("abs").c_str()), 0);
  ASSERT_EQ(::symlink("loop2", P("loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", P("loop2").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", P("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0600), 0);
  const char* cases[] = {
      "real/deep/er/f.txt", "up/er/f.txt", "up/../deep", "real/back/f.txt", "real/back/../..", "abs",
      "pipe", "up/er/", "up/er/./f.txt", "loop1", "dangling", "missing", "up/missing/f.txt",
      "real/deep/er/f.txt/", "real/deep/er/f.txt/x", "",
  };
  for (const char* rel : cases) {
    const std::string path = *rel ? P(rel) : std::string();
    char* want = ::realpath(path.c_str(), nullptr);
    const int want_errno = want ? 0 : errno;
    auto got = b::EvalSymlinks(path);
    if (want) {
      ASSERT_TRUE(got.has_value()) << rel << ": " << got.error().Message();
      EXPECT_EQ(*got, want) << rel;
      std::free(want);
    } else {
      ASSERT_FALSE(got.has_value()) << rel << " gave " << *got;
      EXPECT_EQ(b::OsCode(got.error()), want_errno) << rel;
    }
  }
}

TEST_F(FsUtil, MkdirAllAndRemoveAll) {
  ASSERT_TRUE(b::MkdirAll(P("a/b/c/")).has_value());
  ASSERT_TRUE(b::MkdirAll(P("a/b")).has_value());
  EXPECT_TRUE(b::Stat(P("a/b/c"))->IsDir());
  Put("a/file", "");
  EXPECT_FALSE(b::MkdirAll(P("a/file")).has_value());
  EXPECT_FALSE(b::MkdirAll(P("a/file/sub")).has_value());

  // A link to a folder outside is removed, never followed.
  ASSERT_TRUE(b::MkdirAll(P("outside")).has_value());
  Put("outside/keep", "k");
  ASSERT_EQ(symlink(P("outside").c_str(), P("a/b/out").c_str()), 0);
  Put("a/b/c/deep", "");
  ASSERT_TRUE(b::RemoveAll(P("a")).has_value());
  EXPECT_FALSE(b::Exists(P("a")));
  EXPECT_EQ(Get("outside/keep"), "k");

  EXPECT_TRUE(b::RemoveAll(P("a")).has_value());  // already gone
  EXPECT_TRUE(b::RemoveAll(P("no/such/parent")).has_value());
  EXPECT_FALSE(b::RemoveAll(P("outside/.")).has_value());
  ASSERT_TRUE(b::RemoveAll(P("outside/keep")).has_value());
  EXPECT_EQ(List("outside"), Names{});
}

TEST(FsUtilTemp, MakeTempDirIsFreshAndPrivate) {
  auto a = b::MakeTempDir("zar-t-");
  auto c = b::MakeTempDir("zar-t-");
  ASSERT_TRUE(a.has_value() && c.has_value());
  EXPECT_NE(*a, *c);
  EXPECT_EQ(b::Stat(*a)->mode & 0777, 0700u);
  EXPECT_TRUE(b::RemoveAll(*a).has_value());
  EXPECT_TRUE(b::RemoveAll(*c).has_value());
  EXPECT_TRUE(b::MakeTempDir("/no/such/folder/x-").error().Is(b::ErrNotExist));
}

}  // namespace
