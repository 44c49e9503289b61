// Content saves: the checks that run before anything is written, the precondition,
// the previous content kept as "superseded" versions and read back within their
// limits, the replacement through a temporary file (permissions, owner, hard links,
// a write that fails half way), and new audio recordings.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/core/fingerprint.h"
#include "app/core/core.h"
#include "app/engine.h"
#include "app/errors.h"
#include "app/reads/project_reads.h"
#include "app/save/project_saves.h"
#include "app/trash/project_trash.h"
#include "app/trash/trash_rows.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "files/index/errors.h"
#include "files/index/store.h"
#include "../support/crash_child.h"
#include "project_fixture.h"
#include "trash/store.h"

namespace zar::app {
namespace {

using testing::ProjectTest;
using zar::testing::ReadFile;

using testing::Bg;

// A minimal RIFF WAVE header with no samples.
const std::string kWav = std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(28, '\0');

class SaveTest : public ProjectTest {
 protected:
  std::string Home(std::string_view rel) const { return base::Join(root_, rel); }
  ProjectSaves& Saves() { return engine_->Saves(); }
  std::vector<trash::Item> Versions(std::string_view path) {
    auto v = Saves().Versions(Bg(), path);
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    return v.value_or(std::vector<trash::Item>{});
  }
  size_t TrashCount() {
    auto all = engine_->Trash().TrashList(Bg());
    EXPECT_TRUE(all.has_value());
    return all ? all->size() : 0;
  }
  static Precondition Seen(const std::string& abs) {
    auto info = base::Lstat(abs).value();
    return Precondition{base::Time::FromUnixNano(info.mtime_ns), info.size, true};
  }
  // A trash row with the payload bytes (no payload for an empty one).
  void PutItem(const trash::Item& item, const std::string& payload) {
    auto lk = engine_->lock();
    auto ts = engine_->Trash().rows().ensureStoreLocked();
    ASSERT_TRUE(ts.has_value());
    ASSERT_TRUE((*ts)->Insert(item).has_value());
    if (!payload.empty()) WriteFile(trash::PayloadPath(root_, item.ID), payload);
  }
  bool Indexed(std::string_view path) {
    auto lk = engine_->lock();
    auto st = engine_->core().ensureStore(false);
    if (!st || !*st) return false;
    auto r = (*st)->GetVolume("home", path);
    return r && r->has_value();
  }
};

TEST_F(SaveTest, SavesKeepEachPreviousContentNewestFirst) {
  WriteFile(Home("notes/a.txt"), "one");
  Open();
  auto first = Saves().Save(Bg(), "notes/a.txt", "two", Seen(Home("notes/a.txt")));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Path, "@home/notes/a.txt");
  EXPECT_EQ(first->Size, 3);
  EXPECT_EQ(first->Modified, base::Time::FromUnixNano(base::Lstat(Home("notes/a.txt"))->mtime_ns));
  const trash::Item& kept = first->Previous;
  EXPECT_EQ(kept.Reason, "superseded");
  EXPECT_EQ(kept.Kind, "file");
  EXPECT_EQ(kept.Original, "@home/notes/a.txt");
  EXPECT_EQ(kept.Name, "a.txt");
  EXPECT_EQ(kept.Size, 3);
  EXPECT_TRUE(Indexed("@home/notes/a.txt") || Indexed("notes/a.txt"));

  // Without a precondition whatever is there is overwritten; empty content truncates.
  auto second = Saves().Save(Bg(), "@home/notes/a.txt", "", Precondition{});
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(ReadFile(Home("notes/a.txt")), "");
  auto third = Saves().Save(Bg(), "notes/a.txt", "four", Precondition{});
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->Previous.Size, 0) << "an empty file still keeps a version";

  auto list = Versions("notes/a.txt");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, third->Previous.ID);
  EXPECT_EQ(list[1].ID, second->Previous.ID);
  EXPECT_EQ(list[2].ID, kept.ID);
  std::vector<std::string> contents;
  for (const auto& item : list) {
    auto c = Saves().VersionContent(Bg(), item.ID);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    contents.push_back(c->first);
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"", "two", "one"}));
}

// The row of a file being saved is replaced, never removed and written again: the
// index lock is let go while the new bytes are inspected, and a reader asking then (the
// browser reloading a file page on a live update) must still find the file.
TEST_F(SaveTest, AReaderNeverFindsAFileMissingWhileItIsSaved) {
  WriteFile(Home("notes/a.txt"), "one");
  Open();
  ASSERT_TRUE(Saves().Save(Bg(), "notes/a.txt", "two", Precondition{}).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, missing{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto rec = engine_->Reads().File(Bg(), "notes/a.txt");
      reads.fetch_add(1);
      if (!rec) missing.fetch_add(1);
    }
  });
  // Large enough content that each inspection takes a while.
  const std::string big(4 << 20, 'x');
  for (int i = 0; i < 20; i++) {
    auto saved = Saves().Save(Bg(), "notes/a.txt", big + std::to_string(i), Precondition{});
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  }
  stop.store(true);
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(missing.load(), 0) << "of " << reads.load() << " reads";
}

TEST_F(SaveTest, StalePreconditionFailsAndKeepsNothing) {
  WriteFile(Home("a.txt"), "one");
  Open();
  Precondition pre = Seen(Home("a.txt"));
  pre.Size += 1;  // the right time, another size
  auto r = Saves().Save(Bg(), "a.txt", "two", pre);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrFileChanged));
  EXPECT_EQ(r.error().Message(), "file changed on disk since it was read");
  pre = Seen(Home("a.txt"));
  pre.Modified = pre.Modified.Add(std::chrono::nanoseconds(1));
  EXPECT_TRUE(Saves().Save(Bg(), "a.txt", "two", pre).error().Is(ErrFileChanged));
  EXPECT_EQ(ReadFile(Home("a.txt")), "one");
  EXPECT_EQ(TrashCount(), 0u);
}

TEST_F(SaveTest, TargetsThatCannotBeSavedChangeNothing) {
  WriteFile(Home("a.txt"), "one");
  WriteFile(Home("link.zlink"), "ZAR-LINK/1\ntarget: a.txt\n");
  ASSERT_TRUE(base::MkdirAll(Home("dir")).has_value());
  ASSERT_EQ(::symlink("a.txt", Home("sym.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo(Home("pipe").c_str(), 0644), 0);
  const std::string ro = Outside("ro");
  WriteFile(base::Join(ro, "b.txt"), "b");
  AddVolume("ro", ro, "", true);
  Open();
  struct Case {
    const char* path;
    const Sentinel& want;
  };
  const std::vector<Case> cases = {
      {"@home", files::ErrProjectRoot},    {"missing.txt", files::ErrNotFound}, {"dir", files::ErrIsDirectory},
      {"sym.txt", files::ErrNotRegular},   {"pipe", files::ErrNotRegular},      {"link.zlink", ErrLinkSave},
      {"@ro/b.txt", ErrVolumeReadOnly},
  };
  for (const auto& c : cases) {
    auto r = Saves().Save(Bg(), c.path, "new", Precondition{});
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_TRUE(r.error().Is(c.want)) << c.path << ": " << r.error().Message();
  }
  EXPECT_EQ(ReadFile(Home("a.txt")), "one");
  EXPECT_EQ(ReadFile(base::Join(ro, "b.txt")), "b");
  EXPECT_EQ(TrashCount(), 0u);
}

TEST_F(SaveTest, ReplacementKeepsPermissionsAndOwnerAndUnsharesHardLinks) {
  zar::testing::WriteFile(Home("private.txt"), "secret", 0600);
  WriteFile(Home("shared.txt"), "old");
  ASSERT_EQ(::chmod(Home("shared.txt").c_str(), 0664), 0);
  ASSERT_EQ(::link(Home("shared.txt").c_str(), Home("other-link.txt").c_str()), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(Home("private.txt").c_str(), 65534, 65534), 0);
  }
  Open();

  ASSERT_TRUE(Saves().Save(Bg(), "private.txt", "new secret", Precondition{}).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(Home("private.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }

  ASSERT_TRUE(Saves().Save(Bg(), "shared.txt", "new", Precondition{}).has_value());
  ASSERT_EQ(::stat(Home("shared.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(ReadFile(Home("shared.txt")), "new");
  EXPECT_EQ(ReadFile(Home("other-link.txt")), "old");
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST_F(SaveTest, WriteThatFailsHalfWayLeavesThePreviousFileWhole) {
  WriteFile(Home("big.txt"), "small");
  WriteFile(Home("warm.txt"), "x");
  Open();
  // Opens every store first, so the limit below meets only the content write.
  ASSERT_TRUE(Saves().Save(Bg(), "warm.txt", "y", Precondition{}).has_value());

  constexpr rlim_t kLimit = 4 << 20;
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old_limit;
  lim.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  auto r = Saves().Save(Bg(), "big.txt", std::string(2 * kLimit, 'z'), Precondition{});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ReadFile(Home("big.txt")), "small");
  auto names = base::ReadDirNames(root_);
  ASSERT_TRUE(names.has_value());
  for (const auto& n : *names) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
  // The previous content was kept before the write began and stays recoverable.
  ASSERT_EQ(Versions("big.txt").size(), 1u);
}

TEST_F(SaveTest, VersionContentLimitsAndMissingItems) {
  Open();
  const std::string two_mib(2 << 20, 'a');
  auto item = [](std::string id, std::string original, int64_t size, std::string kind = "file") {
    trash::Item it;
    it.ID = std::move(id);
    it.Original = std::move(original);
    it.Name = base::Base(it.Original);
    it.Kind = std::move(kind);
    it.Size = size;
    it.TrashedAt = base::Time::FromUnix(1700000000);
    it.Reason = "superseded";
    return it;
  };
  PutItem(item("00000000000000a1", "@home/exact.txt", two_mib.size()), two_mib);
  PutItem(item("00000000000000a2", "@home/over.txt", two_mib.size() + 1), two_mib + "b");
  PutItem(item("00000000000000a3", "@home/lab.d64ira", two_mib.size() + 1), two_mib + "b");
  PutItem(item("00000000000000a4", "@home/huge.d64ira", (32 << 20) + 1), "x");
  PutItem(item("00000000000000a5", "@home/folder", 1, "dir"), "");
  PutItem(item("00000000000000a6", "@home/gone.txt", 1), "");
  trash::Item bare_name = item("00000000000000a7", "", two_mib.size() + 1);
  bare_name.Name = "named.d64ira";
  PutItem(bare_name, two_mib + "b");

  struct Case {
    const char* id;
    const Sentinel* want;
  };
  const std::vector<Case> cases = {
      {"00000000000000a1", nullptr},
      {"00000000000000a2", &files::ErrTooLargeWhole},
      {"00000000000000a3", nullptr},
      {"00000000000000a4", &files::ErrTooLargeWhole},
      {"00000000000000a5", &files::ErrIsDirectory},
      {"00000000000000a6", &trash::ErrNotFound},
      {"00000000000000a7", nullptr},
      {"00000000000000ff", &trash::ErrNotFound},
  };
  for (const auto& c : cases) {
    auto r = Saves().VersionContent(Bg(), c.id);
    if (!c.want) {
      ASSERT_TRUE(r.has_value()) << c.id << ": " << r.error().Message();
      EXPECT_EQ(static_cast<int64_t>(r->first.size()), r->second.Size) << c.id;
    } else {
      ASSERT_FALSE(r.has_value()) << c.id;
      EXPECT_TRUE(r.error().Is(*c.want)) << c.id << ": " << r.error().Message();
    }
  }
}

TEST_F(SaveTest, VersionsFallBackToBareRowsOnlyInTheHomeVolume) {
  const std::string media = Outside("media");
  AddVolume("media", media);
  Open();
  trash::Item old;
  old.ID = "00000000000000b1";
  old.Original = "notes.txt";  // written before paths carried their volume
  old.Name = "notes.txt";
  old.Kind = "file";
  old.TrashedAt = base::Time::FromUnix(1700000000);
  PutItem(old, "old");
  old.ID = "00000000000000b2";
  old.Original = "clip.txt";
  PutItem(old, "old");

  auto home = Versions("notes.txt");
  ASSERT_EQ(home.size(), 1u);
  EXPECT_EQ(home[0].ID, "00000000000000b1");
  EXPECT_TRUE(Versions("@media/clip.txt").empty());
}

TEST_F(SaveTest, AudioSavesAndNewRecordings) {
  Open();
  auto bad = Saves().WriteAudio(Bg(), "rec/take.mp3", kWav);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(files::ErrNotWavPath));
  EXPECT_FALSE(base::Exists(Home("rec")));
  EXPECT_TRUE(Saves().WriteAudio(Bg(), "", kWav).error().Is(files::ErrProjectRoot));

  auto made = Saves().WriteAudio(Bg(), "rec/take.wav", kWav);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(made->Path, "@home/rec/take.wav");
  EXPECT_EQ(made->Size, static_cast<int64_t>(kWav.size()));
  EXPECT_TRUE(made->Previous.ID.empty());
  EXPECT_EQ(ReadFile(Home("rec/take.wav")), kWav);
  EXPECT_TRUE(Indexed("@home/rec/take.wav") || Indexed("rec/take.wav"));

  auto again = Saves().WriteAudio(Bg(), "rec/take.wav", kWav + "x");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrDestinationExists));
  EXPECT_EQ(again.error().Message(), "destination already exists: @home/rec/take.wav");
  EXPECT_EQ(ReadFile(Home("rec/take.wav")), kWav);

  EXPECT_TRUE(Saves().SaveAudio(Bg(), "rec/take.wav", "not audio", Precondition{}).error().Is(files::ErrNotWav));
  auto saved = Saves().SaveAudio(Bg(), "rec/take.wav", kWav + std::string(4, '\0'), Precondition{});
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(saved->Previous.Size, static_cast<int64_t>(kWav.size()));
}

// ---- Crashes ----

class SaveCrashTest : public SaveTest {
 protected:
  // The size the index holds for a home path; -1 without a row.
  int64_t IndexedSize(std::string_view path) {
    auto lk = engine_->lock();
    auto st = engine_->core().ensureStore(false);
    if (!st || !*st) return -1;
    auto r = (*st)->GetVolume("home", path);
    return r && r->has_value() ? (**r).Size : -1;
  }
  // Saves in a child process on its own engine; once the child has reached its point
  // it is killed with SIGKILL. run gets the child's engine and a function telling the
  // parent the point is reached.
  void KillChild(const std::function<void(Engine&, const std::function<void()>&)>& run,
                 std::chrono::microseconds after = {}) {
    auto r = zar::testing::KillChildAt(
        [&](const std::function<void()>& reached) {
          auto e = Engine::Open(root_);
          if (!e) ::_exit(2);
          run(**e, reached);
          for (;;) ::pause();
        },
        after);
    ASSERT_TRUE(r.reached) << "the child never got there (" << r.Describe() << ")";
    ASSERT_TRUE(r.killed) << r.Describe();
  }
  std::vector<std::string> Names(const std::string& dir) {
    auto names = base::ReadDirNames(dir);
    return names.value_or(std::vector<std::string>{});
  }
};

// Killed before its temporary was complete, or after the new content took the file's
// name but before the index heard of it: the next open removes the temporary, indexes
// the file as it is, and leaves no marker.
TEST_F(SaveCrashTest, KilledSaveLeavesNoTemporaryAndNoStaleRow) {
  for (const std::string boundary : {"marked", "replaced"}) {
    SCOPED_TRACE(boundary);
    WriteFile(Home("d/doc.md"), "old");
    OpenScanned();
    ASSERT_EQ(IndexedSize("@home/d/doc.md"), 3);
    ASSERT_TRUE(engine_->Close().has_value());
    engine_.reset();

    KillChild([&](Engine& e, const std::function<void()>& reached) {
      e.Saves().boundaryHook = [&](std::string_view at, const std::string& temporary) {
        if (at != boundary) return;
        if (at == "marked") WriteFile(temporary, "half of the new");
        reached();
        for (;;) ::pause();
      };
      (void)e.Saves().Save(Bg(), "d/doc.md", "the new content", Precondition{});
      ::_exit(3);
    });
    EXPECT_EQ(Names(Home("d")).size(), boundary == "marked" ? 2u : 1u) << "the crash left what it should";

    Open();
    EXPECT_EQ(Names(Home("d")), std::vector<std::string>{"doc.md"});
    EXPECT_EQ(IndexedSize("@home/d/doc.md"), base::Lstat(Home("d/doc.md"))->size);
    EXPECT_EQ(Names(base::Join(root_, ".zevarizov", "pending-writes")), std::vector<std::string>{});
    ASSERT_TRUE(engine_->Close().has_value());
    engine_.reset();
  }
}

// Kills at random moments of a stream of saves of two sizes: after each, the open
// leaves the index describing the file on disk and no temporary beside it.
TEST_F(SaveCrashTest, RandomKillsDuringSavesLeaveTheIndexEqualToTheDisk) {
  const std::string small(64 << 10, 's');
  const std::string large(256 << 10, 'l');
  WriteFile(Home("doc.md"), small);
  OpenScanned();
  ASSERT_TRUE(engine_->Close().has_value());
  engine_.reset();
  std::mt19937 rng(7);
  for (int kill = 0; kill < 25; kill++) {
    SCOPED_TRACE(kill);
    KillChild(
        [&](Engine& e, const std::function<void()>& started) {
          started();
          for (int i = 0;; i++) (void)e.Saves().Save(Bg(), "doc.md", i % 2 ? small : large, Precondition{});
        },
        std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 40000)(rng)));
    Open();
    EXPECT_EQ(Names(root_), (std::vector<std::string>{".zevarizov", "doc.md"}));
    EXPECT_EQ(IndexedSize("@home/doc.md"), base::Lstat(Home("doc.md"))->size);
    ASSERT_TRUE(engine_->Close().has_value());
    engine_.reset();
  }
}

}  // namespace
}  // namespace zar::app
