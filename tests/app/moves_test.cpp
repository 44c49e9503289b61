// The engine's moves, copies, renames and new entries: planning refusals made before
// anything moves, no-op moves, moves that carry link rewrites, tags and sidecars across
// file systems and put everything back when a later pair fails, copies that take their
// copies back on failure, and new folders and files.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/engine.h"
#include "app/activity/project_activity.h"
#include "app/core/core.h"
#include "app/covers/project_covers.h"
#include "app/errors.h"
#include "app/events/hub.h"
#include "app/core/move_entry.h"
#include "app/moves/project_moves.h"
#include "app/tags/project_tags.h"
#include "app/tags/tag_rows.h"
#include "app/trash/project_trash.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "files/docs/linkformat.h"
#include "files/index/errors.h"
#include "files/index/store.h"
#include "files/scan/scanner.h"
#include "project_fixture.h"
#include "tags/store.h"
#include "trash/store.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

using testing::Bg;

using testing::LinkBytes;

class MovesTest : public ProjectTest {
 protected:
  void TearDown() override {
    ProjectTest::TearDown();
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  // A fresh tmpfs at path (created); false when this machine does not allow it.
  bool MountTmpfs(const std::string& path) {
    if (!base::MkdirAll(path).has_value()) return false;
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=16m") != 0) return false;
    mounts_.push_back(path);
    return true;
  }
  std::string Home(std::string_view rel) const { return base::Join(root_, rel); }
  bool HasRow(std::string_view volume, std::string_view path) {
    auto lk = engine_->lock();
    auto st = engine_->core().ensureVolumeIndexLocked(volume, false);
    if (!st || !*st) return false;
    auto r = (*st)->GetVolume(volume, path);
    return r && r->has_value();
  }
  std::optional<files::Record> Row(std::string_view volume, std::string_view path) {
    auto lk = engine_->lock();
    auto st = engine_->core().ensureVolumeIndexLocked(volume, false);
    if (!st || !*st) return std::nullopt;
    auto r = (*st)->GetVolume(volume, path);
    return r ? *r : std::nullopt;
  }
  void Tag(std::string_view path, std::string_view tag) {
    auto t = engine_->Tags().TagPath(Bg(), path, tag);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
  }
  // Every tagged path of the tag store.
  std::vector<std::string> TaggedPaths() {
    auto lk = engine_->lock();
    auto st = engine_->Tags().rows().ensureStoreLocked();
    EXPECT_TRUE(st.has_value());
    std::vector<std::string> out;
    if (!st) return out;
    auto all = (*st)->AllMemberships();
    EXPECT_TRUE(all.has_value());
    if (all) {
      for (const auto& [path, ids] : *all) out.push_back(path);
    }
    return out;
  }
  std::vector<trash::Item> TrashItems() {
    auto all = engine_->Trash().TrashList(Bg());
    EXPECT_TRUE(all.has_value());
    return all.value_or(std::vector<trash::Item>{});
  }
  static std::string LinkTarget(const std::string& abs) {
    auto def = files::ParseLink(zar::testing::ReadFile(abs));
    return def ? def->Target : "<" + def.error().Message() + ">";
  }
  static void MakeFifo(const std::string& path) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(path)).has_value());
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  }

  std::vector<std::string> mounts_;
};

TEST_F(MovesTest, PlanningRefusalsComeBeforeAnyChange) {
  WriteFile(Home("a/x"), "1");
  WriteFile(Home("a/b/y"), "2");
  WriteFile(Home("b/x"), "3");
  WriteFile(Home("f.txt"), "4");
  ASSERT_TRUE(base::MkdirAll(Home("d")).has_value());
  Engine& e = OpenScanned();
  auto sub = e.Events().Subscribe();

  struct Case {
    const char* name;
    bool copy;
    std::vector<std::string> paths;
    std::string dest;
    std::string message;
    const Sentinel* sentinel;
  };
  const std::vector<Case> cases = {
      {"copy into own folder", true, {"a/x"}, "a", "destination already exists: a/x", &ErrDestinationExists},
      {"overlap", false, {"a", "a/b"}, "d", "cannot operate on a together with a/b", nullptr},
      {"overlap, listed twice", true, {"a", "a", "a/b"}, "d", "cannot operate on a together with a/b", nullptr},
      {"one destination", false, {"a/x", "b/x"}, "d", "destination already exists: a/x and b/x both want d/x",
       &ErrDestinationExists},
      {"into itself", false, {"a"}, "a/b", "cannot move a folder into itself: a", &ErrMoveIntoItself},
      {"project root", false, {""}, "d", "the project root itself cannot be changed", &files::ErrProjectRoot},
      {"volume root", false, {"@home"}, "d", "the project root itself cannot be changed", &files::ErrProjectRoot},
      {"volume root copy", true, {"@home"}, "d", "the project root itself cannot be changed", &files::ErrProjectRoot},
      {"missing folder", false, {"f.txt"}, "nope", "file not found", &files::ErrNotFound},
      {"file as folder", true, {"a/x"}, "f.txt", "destination is not a directory", &files::ErrNotDirectory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.copy ? e.Moves().Copy(Bg(), c.paths, c.dest) : e.Moves().Move(Bg(), c.paths, c.dest);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), c.message);
    if (c.sentinel) {
      EXPECT_TRUE(out.error().Is(*c.sentinel));
    }
  }
  auto renamed = e.Moves().Rename(Bg(), "@home", "x");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_TRUE(renamed.error().Is(files::ErrProjectRoot));
  auto bad_name = e.Moves().Rename(Bg(), "f.txt", "a/b");
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_TRUE(bad_name.error().Is(files::ErrUnusableName));
  auto self = e.Moves().CopyTo(Bg(), "f.txt", "f.txt");
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().Message(), "cannot move a folder into itself: f.txt");

  for (const char* rel : {"a/x", "a/b/y", "b/x", "f.txt"}) EXPECT_TRUE(base::Exists(Home(rel))) << rel;
  EXPECT_FALSE(base::Exists(Home("d/x")));
  EXPECT_FALSE(sub.Events->TryReceive().has_value());
}

TEST_F(MovesTest, NoOpMovesChangeNothingAndPublishNothing) {
  WriteFile(Home("a/x"), "1");
  Engine& e = OpenScanned();
  auto sub = e.Events().Subscribe();

  auto moved = e.Moves().Move(Bg(), {"a/x", "a/./x"}, "a");
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_TRUE(moved->empty());
  // The built destination comes back as given, not in canonical form.
  auto renamed = e.Moves().Rename(Bg(), "a/x", "x");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Message();
  EXPECT_EQ(*renamed, "a/x");
  EXPECT_FALSE(sub.Events->TryReceive().has_value());
  EXPECT_TRUE(base::Exists(Home("a/x")));
}

TEST_F(MovesTest, RenameCarriesTagsAndAnnouncesTheCanonicalPath) {
  WriteFile(Home("docs/a.txt"), "hello");
  Engine& e = OpenScanned();
  Tag("docs/a.txt", "red-one");
  auto sub = e.Events().Subscribe();

  auto renamed = e.Moves().Rename(Bg(), "docs/a.txt", "b.txt");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Message();
  EXPECT_EQ(*renamed, "@home/docs/b.txt");
  EXPECT_EQ(zar::testing::ReadFile(Home("docs/b.txt")), "hello");
  EXPECT_FALSE(base::Exists(Home("docs/a.txt")));
  EXPECT_TRUE(HasRow("home", "@home/docs/b.txt"));
  EXPECT_FALSE(HasRow("home", "@home/docs/a.txt"));
  EXPECT_EQ(TaggedPaths(), std::vector<std::string>{"docs/b.txt"});
  auto ev = sub.Events->TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Reason, "rename");
  EXPECT_EQ(ev->Paths, (std::vector<std::string>{"@home/docs/a.txt", "@home/docs/b.txt"}));
}

TEST_F(MovesTest, CoversFollowAFolderInEitherForm) {
  WriteFile(Home("photos/a.jpg"), "a");
  WriteFile(Home("photos/b.jpg"), "b");
  Engine& e = OpenScanned();
  // Covers are kept as given: one bare, one in volume form.
  ASSERT_TRUE(e.Covers().AddCover(Bg(), "photos", "photos/a.jpg").has_value());
  ASSERT_TRUE(e.Covers().AddCover(Bg(), "@home/photos", "@home/photos/b.jpg").has_value());

  ASSERT_TRUE(e.Moves().Rename(Bg(), "photos", "pics").has_value());
  auto covers = e.Covers().Covers(Bg());
  ASSERT_TRUE(covers.has_value());
  EXPECT_EQ(*covers, (std::map<std::string, std::vector<std::string>>{{"@home/pics", {"@home/pics/b.jpg"}},
                                                                     {"pics", {"pics/a.jpg"}}}));
}

// A tagged file with a sidecar and a link pointing at it, moved to a volume on another
// file system.
class CrossVolumeMoveTest : public MovesTest {
 protected:
  void SetUp() override {
    MovesTest::SetUp();
    media_ = Outside("media");
    if (!MountTmpfs(media_)) GTEST_SKIP() << "cannot mount a tmpfs here";
    AddVolume("media", media_);
    WriteFile(Home("docs/a.md"), "# a\n");
    WriteFile(Home("docs/a.md.meta"), "{\"title\": \"About a\"}\n");
    WriteFile(Home("l.lnk"), link_bytes_);
  }
  Engine& OpenAll() {
    Engine& e = OpenScanned({"home", "media"});
    Tag("docs/a.md", "keep");
    return e;
  }
  std::string media_;
  const std::string link_bytes_ = LinkBytes("@home/docs/a.md");
};

TEST_F(CrossVolumeMoveTest, LinkTagsAndSidecarFollowTheFile) {
  Engine& e = OpenAll();
  struct stat before {};
  ASSERT_EQ(::stat(Home("l.lnk").c_str(), &before), 0);
  auto sub = e.Events().Subscribe();

  auto moved = e.Moves().Move(Bg(), {"docs/a.md"}, "@media");
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(*moved, std::vector<std::string>{"@media/a.md"});

  EXPECT_EQ(zar::testing::ReadFile(base::Join(media_, "a.md")), "# a\n");
  EXPECT_FALSE(base::Exists(Home("docs/a.md")));
  EXPECT_EQ(zar::testing::ReadFile(base::Join(media_, "a.md.meta")), "{\"title\": \"About a\"}\n");
  EXPECT_FALSE(base::Exists(Home("docs/a.md.meta")));
  EXPECT_EQ(TaggedPaths(), std::vector<std::string>{"@media/a.md"});

  EXPECT_EQ(LinkTarget(Home("l.lnk")), "@media/a.md");
  // Rewritten by rename over the old file, leaving no temporary file behind.
  struct stat after {};
  ASSERT_EQ(::stat(Home("l.lnk").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, before.st_mode & 0777);
  auto names = base::ReadDirNames(root_);
  ASSERT_TRUE(names.has_value());
  for (const auto& n : *names) EXPECT_EQ(n.rfind(".zar-link-", 0), std::string::npos) << n;

  auto items = TrashItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Original, "@home/l.lnk");
  EXPECT_EQ(items[0].Name, "l.lnk");
  EXPECT_EQ(items[0].Kind, "file");
  EXPECT_EQ(items[0].Reason, "superseded");
  EXPECT_EQ(zar::testing::ReadFile(trash::PayloadPath(root_, items[0].ID)), link_bytes_);

  EXPECT_FALSE(HasRow("home", "@home/docs/a.md"));
  EXPECT_TRUE(HasRow("media", "@media/a.md"));
  auto link = Row("home", "@home/l.lnk");
  ASSERT_TRUE(link && link->Link);
  EXPECT_EQ(link->Link->Target, "@media/a.md");
  EXPECT_EQ(link->Link->State, "ok");

  auto ev = sub.Events->TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Reason, "move");
  EXPECT_EQ(ev->Paths, (std::vector<std::string>{"@home/l.lnk", "@home/docs/a.md", "@media/a.md",
                                                 "@home/docs/a.md.meta", "@media/a.md.meta"}));
}

TEST_F(CrossVolumeMoveTest, FailureOfTheSecondPairPutsEverythingBack) {
  MakeFifo(Home("bad/pipe"));
  Engine& e = OpenAll();
  auto sub = e.Events().Subscribe();

  auto moved = e.Moves().Move(Bg(), {"docs/a.md", "bad"}, "@media");
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(moved.error().Is(files::ErrNotRegular)) << moved.error().Message();

  EXPECT_EQ(zar::testing::ReadFile(Home("docs/a.md")), "# a\n");
  EXPECT_EQ(zar::testing::ReadFile(Home("docs/a.md.meta")), "{\"title\": \"About a\"}\n");
  EXPECT_TRUE(base::Exists(Home("bad/pipe")));
  auto media = base::ReadDirNames(media_);
  ASSERT_TRUE(media.has_value());
  EXPECT_TRUE(media->empty()) << media->front();
  EXPECT_EQ(zar::testing::ReadFile(Home("l.lnk")), link_bytes_);
  EXPECT_TRUE(TrashItems().empty());
  EXPECT_EQ(TaggedPaths(), std::vector<std::string>{"docs/a.md"});
  EXPECT_TRUE(HasRow("home", "@home/docs/a.md"));
  auto link = Row("home", "@home/l.lnk");
  ASSERT_TRUE(link && link->Link);
  EXPECT_EQ(link->Link->Target, "@home/docs/a.md");
  EXPECT_EQ(link->Link->State, "ok");
  EXPECT_FALSE(sub.Events->TryReceive().has_value());
}

TEST_F(CrossVolumeMoveTest, ASourceThatCannotBeRemovedIsReportedAndBothStay) {
  WriteFile(Home("pack/f.txt"), "f");
  // Root removes anything; a mount point is the one folder it cannot remove.
  if (!MountTmpfs(Home("pack/mnt"))) GTEST_SKIP() << "cannot mount a tmpfs here";
  WriteFile(Home("pack/mnt/g.txt"), "g");
  Engine& e = OpenAll();

  auto moved = e.Moves().Move(Bg(), {"pack"}, "@media");
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(moved.error().Is(ErrSourceLeftBehind)) << moved.error().Message();
  EXPECT_NE(moved.error().Message().find("both remain"), std::string::npos) << moved.error().Message();
  EXPECT_EQ(zar::testing::ReadFile(base::Join(media_, "pack/f.txt")), "f");
  EXPECT_EQ(zar::testing::ReadFile(base::Join(media_, "pack/mnt/g.txt")), "g");
  EXPECT_TRUE(base::Exists(Home("pack/mnt")));
  // Both copies are what the index now holds.
  EXPECT_TRUE(HasRow("media", "@media/pack/f.txt"));
}

TEST_F(MovesTest, AMoveAcrossAMountPointInOneVolumeCopiesThenDeletes) {
  WriteFile(Home("a.txt"), "payload");
  if (!MountTmpfs(Home("mnt"))) GTEST_SKIP() << "cannot mount a tmpfs here";
  Engine& e = OpenScanned();

  auto moved = e.Moves().Move(Bg(), {"a.txt"}, "mnt");
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(*moved, std::vector<std::string>{"@home/mnt/a.txt"});
  EXPECT_EQ(zar::testing::ReadFile(Home("mnt/a.txt")), "payload");
  EXPECT_FALSE(base::Exists(Home("a.txt")));
  EXPECT_TRUE(HasRow("home", "@home/mnt/a.txt"));
}

// More sources than one batch of index writes holds: every row is written and every
// old row goes, the link to one of them follows, and a folder whose name differs only in case
// keeps its rows. Trashing them all afterwards empties the index of them again.
TEST_F(MovesTest, ManySourcesMoveAndTrashWithTheirRows) {
  constexpr int kFiles = 600;
  std::vector<std::string> sources;
  for (int i = 0; i < kFiles; i++) {
    WriteFile(Home("many/f" + std::to_string(i) + ".txt"), "f" + std::to_string(i));
    sources.push_back("many/f" + std::to_string(i) + ".txt");
  }
  WriteFile(Home("MANY/f0.txt"), "other");
  WriteFile(Home("to-one.lnk"), LinkBytes("@home/many/f7.txt"));
  WriteFile(Home("dest/.keep"), "");
  Engine& e = OpenScanned();

  auto moved = e.Moves().Move(Bg(), sources, "dest");
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  ASSERT_EQ(moved->size(), static_cast<size_t>(kFiles));
  for (int i = 0; i < kFiles; i++) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    EXPECT_TRUE(HasRow("home", "@home/dest/" + name)) << name;
    EXPECT_FALSE(HasRow("home", "@home/many/" + name)) << name;
  }
  EXPECT_TRUE(HasRow("home", "@home/MANY/f0.txt"));
  EXPECT_EQ(LinkTarget(Home("to-one.lnk")), "@home/dest/f7.txt");

  std::vector<std::string> trashed;
  for (const auto& p : *moved) trashed.push_back(p);
  auto [items, st] = e.Trash().Trash(Bg(), trashed);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(items.size(), static_cast<size_t>(kFiles));
  for (int i = 0; i < kFiles; i += 97) EXPECT_FALSE(HasRow("home", "@home/dest/f" + std::to_string(i) + ".txt"));
  EXPECT_TRUE(HasRow("home", "@home/dest/.keep"));
  EXPECT_TRUE(HasRow("home", "@home/MANY/f0.txt"));
}

TEST_F(MovesTest, FolderMovesRewriteLinksToAndBelowTheFolderOnly) {
  WriteFile(Home("a/f.txt"), "f");
  WriteFile(Home("ab/g.txt"), "g");
  WriteFile(Home("to-dir.lnk"), LinkBytes("@home/a", "directory"));
  WriteFile(Home("to-file.lnk"), LinkBytes("@home/a/f.txt"));
  WriteFile(Home("to-sibling.lnk"), LinkBytes("@home/ab", "directory"));
  Engine& e = OpenScanned();

  auto renamed = e.Moves().Rename(Bg(), "a", "c");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Message();
  EXPECT_EQ(LinkTarget(Home("to-dir.lnk")), "@home/c");
  EXPECT_EQ(LinkTarget(Home("to-file.lnk")), "@home/c/f.txt");
  EXPECT_EQ(LinkTarget(Home("to-sibling.lnk")), "@home/ab");
  auto kept = TrashItems();
  ASSERT_EQ(kept.size(), 2u);
  for (const auto& item : kept) {
    EXPECT_EQ(item.Kind, "file") << item.Original;
    EXPECT_EQ(item.Reason, "superseded") << item.Original;
  }
  // The links' earlier bytes are history, not deletions.
  auto act = e.Activity().Activity(Bg());
  ASSERT_TRUE(act.has_value()) << act.error().Message();
  EXPECT_EQ(act->Deleted, 0);
}

TEST_F(MovesTest, ALinkGrownPastItsLimitStopsTheMoveBeforeAnythingMoves) {
  WriteFile(Home("a.txt"), "a");
  WriteFile(Home("l.lnk"), LinkBytes("@home/a.txt"));
  Engine& e = OpenScanned();
  WriteFile(Home("l.lnk"), LinkBytes("@home/a.txt") + std::string(4097, ' '));

  auto moved = e.Moves().Rename(Bg(), "a.txt", "b.txt");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().Message(), "invalid link definition: @home/l.lnk");
  EXPECT_TRUE(base::Exists(Home("a.txt")));
  EXPECT_TRUE(TrashItems().empty());
}

TEST_F(MovesTest, AnOccupiedDestinationSidecarRefusesTheMove) {
  WriteFile(Home("a.jpg"), "a");
  WriteFile(Home("a.jpg.meta"), "{\"title\": \"a\"}\n");
  WriteFile(Home("b.jpg.meta"), "{\"title\": \"b\"}\n");
  WriteFile(Home("c.jpg"), "c");
  Engine& e = OpenScanned();

  auto refused = e.Moves().Rename(Bg(), "a.jpg", "b.jpg");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "destination already exists: @home/b.jpg.meta");
  EXPECT_TRUE(base::Exists(Home("a.jpg")));
  EXPECT_FALSE(base::Exists(Home("b.jpg")));

  // Without a sidecar of its own the source is never refused for the other's.
  auto moved = e.Moves().Rename(Bg(), "c.jpg", "b.jpg");
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(zar::testing::ReadFile(Home("b.jpg.meta")), "{\"title\": \"b\"}\n");
}

TEST_F(MovesTest, CopiesDuplicateUserDataAndLeaveTheSidecar) {
  WriteFile(Home("a.md"), "a");
  WriteFile(Home("a.md.meta"), "{\"title\": \"a\"}\n");
  ASSERT_TRUE(base::MkdirAll(Home("d")).has_value());
  Engine& e = OpenScanned();
  Tag("a.md", "keep");
  auto sub = e.Events().Subscribe();

  auto copied = e.Moves().Copy(Bg(), {"a.md"}, "d");
  ASSERT_TRUE(copied.has_value()) << copied.error().Message();
  EXPECT_EQ(*copied, std::vector<std::string>{"@home/d/a.md"});
  EXPECT_EQ(zar::testing::ReadFile(Home("d/a.md")), "a");
  EXPECT_TRUE(base::Exists(Home("a.md")));
  EXPECT_FALSE(base::Exists(Home("d/a.md.meta")));
  EXPECT_EQ(TaggedPaths(), (std::vector<std::string>{"a.md", "d/a.md"}));
  EXPECT_TRUE(HasRow("home", "@home/d/a.md"));
  auto ev = sub.Events->TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Reason, "copy");

  auto exact = e.Moves().CopyTo(Bg(), "a.md", "e/b.md");
  ASSERT_TRUE(exact.has_value()) << exact.error().Message();
  EXPECT_EQ(*exact, "@home/e/b.md");
  auto again = e.Moves().CopyTo(Bg(), "a.md", "e/b.md");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "destination already exists: @home/e/b.md");
}

TEST_F(MovesTest, AFailedCopyTakesBackItsCopiesAndTheirUserData) {
  WriteFile(Home("a/f.txt"), "f");
  MakeFifo(Home("bad/pipe"));
  ASSERT_TRUE(base::MkdirAll(Home("d")).has_value());
  Engine& e = OpenScanned();
  Tag("a/f.txt", "keep");
  auto sub = e.Events().Subscribe();

  auto copied = e.Moves().Copy(Bg(), {"a", "bad"}, "d");
  ASSERT_FALSE(copied.has_value());
  EXPECT_TRUE(copied.error().Is(files::ErrNotRegular)) << copied.error().Message();
  EXPECT_FALSE(base::Exists(Home("d/a")));
  EXPECT_FALSE(base::Exists(Home("d/bad")));
  EXPECT_EQ(TaggedPaths(), std::vector<std::string>{"a/f.txt"});
  EXPECT_FALSE(HasRow("home", "@home/d/a/f.txt"));
  EXPECT_FALSE(sub.Events->TryReceive().has_value());
}

TEST_F(MovesTest, PreparedPayloadsAreRenamedIntoPlaceAndNeedAHold) {
  WriteFile(Home("a/x"), "old");
  WriteFile(Home("a/y"), "y");
  WriteFile(Home("stage/x.copy"), "new");
  Engine& e = OpenScanned();
  const ProjectMoves::PathMap payloads{{"@home/b/x", Home("stage/x.copy")}, {"@home/b/y", Home("stage/y.copy")}};
  IndexEvent ev;

  // The second job has a payload but no hold: the first one is undone again.
  WriteFile(Home("stage/y.copy"), "y2");
  const ProjectMoves::PathMap one_hold{{"@home/a/x", Home("stage/x.held")}};
  {
    auto lk = e.lock();
    auto out = e.Moves().relocateWithStagesLocked(Bg(), {{"a/x", "b/x"}, {"a/y", "b/y"}}, "move", &payloads,
                                                  &one_hold, ev);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), "missing recovery stage for @home/a/y");
  }
  EXPECT_EQ(zar::testing::ReadFile(Home("a/x")), "old");
  EXPECT_FALSE(base::Exists(Home("b/x")));
  EXPECT_FALSE(base::Exists(Home("stage/x.held")));
  EXPECT_TRUE(ev.Reason.empty());

  // The undone job's payload went with it; the caller stages a fresh one.
  WriteFile(Home("stage/x.copy"), "new");
  const ProjectMoves::PathMap holds{{"@home/a/x", Home("stage/x.held")}};
  {
    auto lk = e.lock();
    auto out = e.Moves().relocateWithStagesLocked(Bg(), {{"a/x", "b/x"}}, "move", &payloads, &holds, ev);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
  }
  EXPECT_EQ(zar::testing::ReadFile(Home("b/x")), "new");
  EXPECT_EQ(zar::testing::ReadFile(Home("stage/x.held")), "old");
  EXPECT_FALSE(base::Exists(Home("a/x")));
  EXPECT_EQ(ev.Reason, "move");
}

TEST_F(MovesTest, MkdirAndCreateMakeOneEntryAndAnnounceOnlyIt) {
  Engine& e = OpenScanned();
  auto sub = e.Events().Subscribe();

  auto top = e.Moves().Mkdir(Bg(), "", "n");
  ASSERT_TRUE(top.has_value()) << top.error().Message();
  EXPECT_EQ(*top, "@home/n");
  ASSERT_TRUE(sub.Events->TryReceive().has_value());

  auto deep = e.Moves().Create(Bg(), "x/y", "new.txt");
  ASSERT_TRUE(deep.has_value()) << deep.error().Message();
  EXPECT_EQ(*deep, "@home/x/y/new.txt");
  EXPECT_TRUE(base::Exists(Home("x/y/new.txt")));
  auto ev = sub.Events->TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Reason, "create");
  EXPECT_EQ(ev->Paths, std::vector<std::string>{"@home/x/y/new.txt"});
  EXPECT_TRUE(HasRow("home", "@home/x/y/new.txt"));

  struct Case {
    std::string dir, name, message;
  };
  for (const Case& c : std::vector<Case>{
           {"x/y", "new.txt", "destination already exists: @home/x/y/new.txt"},
           {"", ".zevarizov", "path is reserved by zar"},
           {"x", "a:b", ""},
       }) {
    SCOPED_TRACE(c.name);
    auto out = e.Moves().Create(Bg(), c.dir, c.name);
    ASSERT_FALSE(out.has_value());
    if (c.message.empty()) {
      EXPECT_TRUE(out.error().Is(files::ErrUnusableName)) << out.error().Message();
    } else {
      EXPECT_EQ(out.error().Message(), c.message);
    }
  }
  EXPECT_FALSE(sub.Events->TryReceive().has_value());
}

}  // namespace
}  // namespace zar::app
