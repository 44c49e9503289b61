// The engine's trash: the move with its checks made before anything moves, folders as
// one item, restore and purge, targets in member volumes (their own index loses and
// regains the rows), volume rename and removal, the shared index commit, and the
// activity view's deleted counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "app/engine.h"
#include "app/activity/project_activity.h"
#include "app/core/core.h"
#include "app/covers/project_covers.h"
#include "app/errors.h"
#include "app/events/hub.h"
#include "app/trash/project_trash.h"
#include "app/trash/trash_rows.h"
#include "app/volumes/project_volumes.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/sqlite.h"
#include "files/index/store.h"
#include "files/scan/scanner.h"
#include "project_fixture.h"
#include "trash/store.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

using testing::Bg;

class TrashTest : public ProjectTest {
 protected:
  bool HasRow(std::string_view volume, std::string_view path) {
    auto lk = engine_->lock();
    auto st = engine_->core().ensureVolumeIndexLocked(volume, false);
    EXPECT_TRUE(st.has_value() && *st);
    auto r = (*st)->GetVolume(volume, path);
    EXPECT_TRUE(r.has_value());
    return r && r->has_value();
  }
  std::vector<trash::Item> List() {
    auto all = engine_->Trash().TrashList(Bg());
    EXPECT_TRUE(all.has_value()) << all.error().Message();
    return all.value_or(std::vector<trash::Item>{});
  }
  std::string Home(std::string_view rel) const { return base::Join(root_, rel); }
};

TEST_F(TrashTest, TrashMovesEachPathOnceIntoItsPayloadAndDropsTheRow) {
  WriteFile(Home("a.txt"), "hello");
  Engine& e = OpenScanned();
  ASSERT_TRUE(HasRow("home", "@home/a.txt"));
  auto sub = e.Events().Subscribe();

  auto [items, st] = e.Trash().Trash(Bg(), {"a.txt", "a.txt", "@home/a.txt"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_EQ(items.size(), 1u);
  const trash::Item& it = items[0];
  EXPECT_EQ(it.Original, "@home/a.txt");
  EXPECT_EQ(it.Name, "a.txt");
  EXPECT_EQ(it.Kind, "file");
  EXPECT_EQ(it.Size, 5);
  EXPECT_EQ(it.Reason, "removed");

  EXPECT_FALSE(base::Exists(Home("a.txt")));
  EXPECT_EQ(zar::testing::ReadFile(base::Join(root_, ".zevarizov", "trash", it.ID)), "hello");
  EXPECT_FALSE(HasRow("home", "@home/a.txt"));
  {
    auto conn = base::sqlite::Conn::Open(base::Join(root_, ".zevarizov", "db", "trash.sqlite"));
    ASSERT_TRUE(conn.has_value());
    auto q = conn->Prepare("SELECT kind || '|' || reason FROM items WHERE id = ?");
    ASSERT_TRUE(q.has_value() && q->BindAll(it.ID).has_value());
    ASSERT_TRUE(q->Step().value_or(false));
    EXPECT_EQ(q->Text(0), "file|removed");
  }

  auto ev = sub.Events->TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Reason, "trash");
  EXPECT_EQ(ev->Paths, (std::vector<std::string>{"@home/a.txt"}));
  EXPECT_EQ(ev->Files, 0);
  EXPECT_EQ(Shared()->MetaVolume("home").value()->ScannedAt, ev->ScannedAt);
}

TEST_F(TrashTest, RefusedCallsMoveNothing) {
  WriteFile(Home("a.txt"), "a");
  WriteFile(Home("docs/a.txt"), "d");
  Engine& e = OpenScanned();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"docs", "docs/a.txt"}, "cannot operate on docs together with docs/a.txt"},
      {{"docs/a.txt", "./docs/"}, "cannot operate on docs together with docs/a.txt"},
      // The spellings differ, the paths do not.
      {{"@home/docs", "docs/a.txt"}, "cannot operate on @home/docs together with @home/docs/a.txt"},
      {{"a.txt", "missing.txt"}, "file not found"},
      {{"a.txt", "."}, "the project root itself cannot be changed"},
      {{".zevarizov/db"}, "path is reserved by zar"},
      {{"@nowhere/x"}, "unknown volume: nowhere"},
  };
  for (const auto& [paths, want] : cases) {
    auto [items, st] = e.Trash().Trash(Bg(), paths);
    ASSERT_FALSE(st.has_value()) << want;
    EXPECT_EQ(st.error().Message(), want);
    EXPECT_TRUE(items.empty());
  }
  EXPECT_TRUE(base::Exists(Home("a.txt")));
  EXPECT_TRUE(base::Exists(Home("docs/a.txt")));
  EXPECT_TRUE(List().empty());
  EXPECT_TRUE(HasRow("home", "@home/docs/a.txt"));
}

TEST_F(TrashTest, AFolderIsOneItemWithItsWholeTreeAndRestoreBringsItBack) {
  WriteFile(Home("docs/a.txt"), "abc");
  WriteFile(Home("docs/sub/b.txt"), "defg");
  Engine& e = OpenScanned();

  auto [items, st] = e.Trash().Trash(Bg(), {"docs"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Kind, "dir");
  EXPECT_EQ(items[0].Size, 7);
  std::string payload = trash::PayloadPath(root_, items[0].ID);
  EXPECT_EQ(zar::testing::ReadFile(base::Join(payload, "sub", "b.txt")), "defg");
  EXPECT_FALSE(HasRow("home", "@home/docs/a.txt"));
  EXPECT_FALSE(HasRow("home", "@home/docs/sub/b.txt"));
  {
    auto lk = e.lock();
    EXPECT_FALSE(e.core().knownDir("docs/sub"));
  }

  auto sub = e.Events().Subscribe();
  auto [back, rst] = e.Trash().Restore(Bg(), {items[0].ID});
  ASSERT_TRUE(rst.has_value()) << rst.error().Message();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(zar::testing::ReadFile(Home("docs/sub/b.txt")), "defg");
  EXPECT_FALSE(base::Exists(payload));
  EXPECT_TRUE(HasRow("home", "@home/docs/sub/b.txt"));
  EXPECT_TRUE(List().empty());
  auto ev = sub.Events->TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Reason, "restore");
  EXPECT_EQ(ev->Paths, (std::vector<std::string>{"@home/docs"}));
}

TEST_F(TrashTest, RestoreRefusesAnOccupiedPathAndRecreatesMissingParents) {
  WriteFile(Home("a.txt"), "old");
  WriteFile(Home("deep/er/b.txt"), "b");
  Engine& e = OpenScanned();
  auto [items, st] = e.Trash().Trash(Bg(), {"a.txt", "deep/er/b.txt"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_EQ(items.size(), 2u);

  WriteFile(Home("a.txt"), "new");
  auto [none, occupied] = e.Trash().Restore(Bg(), {items[0].ID});
  ASSERT_FALSE(occupied.has_value());
  EXPECT_TRUE(occupied.error().Is(ErrDestinationExists));
  EXPECT_EQ(occupied.error().Message(), "destination already exists: @home/a.txt");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(zar::testing::ReadFile(Home("a.txt")), "new");
  EXPECT_EQ(List().size(), 2u);

  ASSERT_TRUE(base::RemoveAll(Home("deep")).has_value());
  auto [back, rst] = e.Trash().Restore(Bg(), {items[1].ID});
  ASSERT_TRUE(rst.has_value()) << rst.error().Message();
  EXPECT_EQ(zar::testing::ReadFile(Home("deep/er/b.txt")), "b");

  auto [empty, est] = e.Trash().Restore(Bg(), {});
  EXPECT_TRUE(est.has_value());
  EXPECT_TRUE(empty.empty());
  auto [unknown, ust] = e.Trash().Restore(Bg(), {"0000000000000000"});
  ASSERT_FALSE(ust.has_value());
  EXPECT_TRUE(ust.error().Is(trash::ErrNotFound));
}

TEST_F(TrashTest, PurgeDeletesPayloadAndRowAndAMissingPayloadIsNoError) {
  WriteFile(Home("a.txt"), "a");
  WriteFile(Home("b.txt"), "b");
  Engine& e = OpenScanned();
  auto [items, st] = e.Trash().Trash(Bg(), {"a.txt", "b.txt"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_TRUE(base::RemoveAll(trash::PayloadPath(root_, items[1].ID)).has_value());

  ASSERT_TRUE(e.Trash().Purge(Bg(), {items[0].ID, items[1].ID}).has_value());
  EXPECT_FALSE(base::Exists(trash::PayloadPath(root_, items[0].ID)));
  EXPECT_TRUE(List().empty());
  auto again = e.Trash().Purge(Bg(), {items[0].ID});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "trash item not found");
}

TEST_F(TrashTest, PurgeForgetsCoversFiledUnderEitherFormOfThePath) {
  for (const char* rel : {"docs/c1.jpg", "docs/c2.jpg", "pics/in/p.jpg", "pics/q.jpg", "keep.jpg"}) {
    WriteFile(Home(rel), "jpeg");
  }
  Engine& e = OpenScanned();
  // Covers are filed as the caller wrote them: bare and in volume form.
  ASSERT_TRUE(e.Covers().AddCover(Bg(), "docs", "@home/docs/c1.jpg").has_value());
  ASSERT_TRUE(e.Covers().AddCover(Bg(), "docs", "docs/c2.jpg").has_value());
  ASSERT_TRUE(e.Covers().AddCover(Bg(), "docs", "keep.jpg").has_value());
  ASSERT_TRUE(e.Covers().AddCover(Bg(), "albums", "pics/in/p.jpg").has_value());
  ASSERT_TRUE(e.Covers().AddCover(Bg(), "pics", "@home/pics/q.jpg").has_value());
  ASSERT_TRUE(e.Covers().AddCover(Bg(), "@home/pics/in", "keep.jpg").has_value());

  auto [items, st] = e.Trash().Trash(Bg(), {"docs/c1.jpg", "docs/c2.jpg", "pics"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  std::vector<std::string> ids;
  for (const auto& it : items) ids.push_back(it.ID);
  ASSERT_TRUE(e.Trash().Purge(Bg(), ids).has_value());

  auto covers = e.Covers().Covers(Bg());
  ASSERT_TRUE(covers.has_value()) << covers.error().Message();
  EXPECT_EQ(*covers, (std::map<std::string, std::vector<std::string>>{{"docs", {"keep.jpg"}}}));
}

TEST_F(TrashTest, MemberVolumeTargetsLeaveAndReturnToTheirOwnIndex) {
  std::string ext = Outside("ext");
  std::string big = Outside("big");
  WriteFile(base::Join(ext, "x.txt"), "x");
  WriteFile(base::Join(big, "d/y.txt"), "yy");
  AddVolume("ext", ext);
  AddVolume("big", big, "sharded");
  Engine& e = OpenScanned({"home", "ext", "big"});
  ASSERT_TRUE(HasRow("ext", "@ext/x.txt"));
  ASSERT_TRUE(HasRow("big", "@big/d/y.txt"));

  auto [items, st] = e.Trash().Trash(Bg(), {"@ext/x.txt", "@big/d"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].Original, "@big/d");
  EXPECT_FALSE(base::Exists(base::Join(ext, "x.txt")));
  EXPECT_FALSE(HasRow("ext", "@ext/x.txt"));
  EXPECT_FALSE(HasRow("big", "@big/d/y.txt"));
  {
    // The shard's summary follows the change.
    auto lk = e.lock();
    auto shard = e.core().ensureVolumeIndexLocked("big", false).value();
    EXPECT_EQ(shard->MetaVolume("big").value()->Files, 0);
  }

  auto [back, rst] = e.Trash().Restore(Bg(), {items[0].ID, items[1].ID});
  ASSERT_TRUE(rst.has_value()) << rst.error().Message();
  EXPECT_TRUE(HasRow("ext", "@ext/x.txt"));
  EXPECT_TRUE(HasRow("big", "@big/d/y.txt"));
}

TEST_F(TrashTest, VolumeRenameMovesTheItemsAndRemovalKeepsThem) {
  std::string ext = Outside("ext");
  WriteFile(base::Join(ext, "x.txt"), "x");
  WriteFile(Home("ext/keep.txt"), "k");
  AddVolume("ext", ext);
  Engine& e = OpenScanned({"home", "ext"});
  auto [items, st] = e.Trash().Trash(Bg(), {"@ext/x.txt", "ext/keep.txt"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  {
    // The rename opens a store that this engine has not opened yet.
    auto lk = e.lock();
    ASSERT_TRUE(e.Trash().rows().closeStoreLocked().has_value());
  }

  ASSERT_TRUE(e.Volumes().RenameVolume("ext", "pics").has_value());
  auto renamed = e.Trash().TrashList(Bg()).value();
  ASSERT_EQ(renamed.size(), 2u);
  std::vector<std::string> originals{renamed[0].Original, renamed[1].Original};
  std::sort(originals.begin(), originals.end());
  EXPECT_EQ(originals, (std::vector<std::string>{"@home/ext/keep.txt", "@pics/x.txt"}));

  auto removed = e.Volumes().RemoveVolume("pics", true);
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  EXPECT_EQ(List().size(), 2u);
  EXPECT_TRUE(base::Exists(trash::PayloadPath(root_, items[0].ID)));
}

TEST_F(TrashTest, CommitStampsTheHomeSummaryAndListsTheFirst64Paths) {
  Engine& e = OpenScanned();
  auto st = Shared();
  std::vector<std::string> many;
  for (int i = 0; i < 100; ++i) many.push_back("@home/f" + std::to_string(i));
  auto lk = e.lock();
  auto ev = e.core().commitIndex(*st, many, "copy");
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_EQ(ev->Reason, "copy");
  ASSERT_EQ(ev->Paths.size(), 64u);
  EXPECT_EQ(ev->Paths.back(), "@home/f63");
  EXPECT_EQ(st->MetaVolume("home").value()->ScannedAt, ev->ScannedAt);
  auto three = e.core().commitIndex(*st, {"@home/a", "@home/b", "@home/c"}, "save");
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->Paths.size(), 3u);
}

TEST_F(TrashTest, ActivityCountsRemovedItemsAsDeletedWithSamplesAndFolders) {
  WriteFile(Home("docs/a.txt"), "abc");
  Engine& e = OpenScanned();
  auto [items, st] = e.Trash().Trash(Bg(), {"docs/a.txt"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  auto act = e.Activity().Activity(Bg());
  ASSERT_TRUE(act.has_value()) << act.error().Message();
  EXPECT_EQ(act->Deleted, 1);
  ASSERT_FALSE(act->Samples.empty());
  EXPECT_EQ(act->Samples[0].Kind, "deleted");
  EXPECT_EQ(act->Samples[0].Path, "@home/docs/a.txt");
  ASSERT_EQ(act->Folders.size(), 1u);
  EXPECT_EQ(act->Folders[0], (DirStat{"@home/docs", 3, 1}));
}

}  // namespace
}  // namespace zar::app
