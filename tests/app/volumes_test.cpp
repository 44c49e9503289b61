// Volume listing with computed state, the read and write guards, volume checks and the
// per-volume shards with their seeding from the shared index.
#include <gtest/gtest.h>

#include "app/engine.h"
#include "app/core/core.h"
#include "app/errors.h"
#include "app/volumes/project_volumes.h"
#include "base/json.h"
#include "files/index/errors.h"
#include "files/index/virtualfiles.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

TEST_F(ProjectTest, FreshProjectListsOnlyHomeNotScanned) {
  Engine& e = Open();
  auto list = e.Volumes().ListVolumes();
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(json::Encode((*list)[0]).value(),
            R"({"id":"home","path":")" + root_ + R"(","added":"0001-01-01T00:00:00Z","home":true,"state":"not_scanned"})");
  EXPECT_FALSE(base::Exists(base::Join(root_, ".zevarizov", "db", "files.sqlite")));
}

TEST_F(ProjectTest, RemovedFolderListsOfflineAndBothGuardsRefuse) {
  std::string gone = Outside("gone");
  AddVolume("gone", gone);
  AddVolume("never", Outside("never", false) + "/");
  Engine& e = Open();
  MarkScanned(*Shared(), "gone", 3);
  ASSERT_TRUE(base::RemoveAll(gone).has_value());

  auto list = e.Volumes().ListVolumes().value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].State, "offline");
  EXPECT_EQ(list[1].Files, std::optional<int64_t>(3));
  EXPECT_EQ(list[1].IndexMode, "shared");
  // Unscanned with a missing folder: listed with its configured folder, cleaned.
  EXPECT_EQ(list[2].State, "not_scanned");
  EXPECT_EQ(list[2].Path, Outside("never", false));
  EXPECT_FALSE(list[2].Files.has_value());

  auto lk = e.lock();
  auto w = e.core().refuseOfflineVolumeLocked("gone");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(ErrVolumeOffline));
  EXPECT_EQ(w.error().Message(), "volume is offline: \"gone\"");
  EXPECT_TRUE(e.core().refuseOfflineReadLocked("gone").error().Is(ErrVolumeOffline));
  EXPECT_TRUE(e.core().refuseOfflineVolumeLocked("never").has_value());
  EXPECT_TRUE(e.core().refuseOfflineReadLocked("never").has_value());
}

TEST_F(ProjectTest, GuardsOnReadOnlyVirtualUnknownAndHome) {
  AddVolume("ro", Outside("ro"), "", true);
  AddVirtual("vv", "plugin:zip", "@home/archives");
  Engine& e = Open();
  auto lk = e.lock();
  EXPECT_TRUE(e.core().refuseOfflineReadLocked("ro").has_value());
  auto w = e.core().refuseOfflineVolumeLocked("ro");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(ErrVolumeReadOnly));
  EXPECT_EQ(w.error().Message(), "volume is read-only: \"ro\"");
  EXPECT_TRUE(e.core().refuseOfflineVolumeLocked("vv").has_value());
  EXPECT_TRUE(e.core().refuseOfflineReadLocked("vv").has_value());
  EXPECT_TRUE(e.core().refuseOfflineVolumeLocked("home").has_value());
  auto u = e.core().refuseOfflineReadLocked("nosuch");
  ASSERT_FALSE(u.has_value());
  EXPECT_TRUE(u.error().Is(files::ErrUnknownVolume));
  EXPECT_EQ(u.error().Message(), "unknown volume: \"nosuch\"");
}

TEST(InspectVolumePath, FindingsOfAFolder) {
  zar::testing::TempDir tmp("zar-app-");
  const std::string& dir = tmp.Path();
  std::string empty = base::Join(dir, "empty");
  std::string file = base::Join(dir, "file");
  ASSERT_TRUE(base::MkdirAll(empty).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(file, "x").has_value());

  VolumeCheck ok = inspectVolumePath("a", empty);
  EXPECT_TRUE(ok.Exists && ok.IsDir && ok.Readable && ok.OK);
  EXPECT_EQ(ok.Error, "");
  VolumeCheck f = inspectVolumePath("b", file);
  EXPECT_TRUE(f.Exists);
  EXPECT_FALSE(f.IsDir || f.OK);
  EXPECT_EQ(f.Error, "volume path \"" + file + "\" is not a directory");
  VolumeCheck m = inspectVolumePath("c", base::Join(dir, "missing"));
  EXPECT_FALSE(m.Exists);
  EXPECT_EQ(m.Error, "volume path \"" + base::Join(dir, "missing") + "\" does not exist");
}

TEST_F(ProjectTest, CheckVolumeOfHomeAndOfAVirtualVolume) {
  AddVirtual("vv", "plugin:zip", "@home/archives");
  AddVirtual("lost", "plugin:zip", "@nosuch/archives");
  Engine& e = Open();
  auto home = e.Volumes().CheckVolume("home");
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(json::Encode(*home).value(), R"({"id":"home","path":")" + root_ +
                                             R"(","exists":true,"isDir":true,"readable":true,"ok":true,"state":"not_scanned"})");

  // The state comes from the members in the index, whatever the source does.
  files::VirtualRecord member;
  member.Volume = "vv";
  member.ParentZar = "@vv/c.zip";
  member.Path = "@vv/c.zip/m.txt";
  member.Name = "m.txt";
  std::vector<files::VirtualRecord> rows{member};
  ASSERT_TRUE(Shared()->UpsertVirtualBatch(rows).has_value());
  auto v = e.Volumes().CheckVolume("vv");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Kind, "virtual");
  EXPECT_EQ(v->State, "online");
  EXPECT_EQ(v->IndexMode, "shared");
  EXPECT_TRUE(v->OK);
  EXPECT_EQ(v->Error, "");
  auto list = e.Volumes().ListVolumes().value();
  EXPECT_EQ(list[1].Files, std::optional<int64_t>(1));
  // A source that resolves nowhere fails the check; the state still comes from the index.
  auto bad = e.Volumes().CheckVolume("lost");
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(bad->OK);
  EXPECT_EQ(bad->Error, "unknown volume: nosuch");
  EXPECT_EQ(bad->State, "not_scanned");

  auto u = e.Volumes().CheckVolume("nosuch");
  ASSERT_FALSE(u.has_value());
  EXPECT_TRUE(u.error().Is(files::ErrUnknownVolume));
}

TEST_F(ProjectTest, HomeAndVirtualVolumesNeverUseAShard) {
  AddVirtual("vv", "plugin:zip", "@home/archives");
  AddVolume("big", Outside("big"), "sharded");
  AddVolume("small", Outside("small"), "shared");
  Engine& e = Open();
  auto lk = e.lock();
  EXPECT_FALSE(e.core().volumeUsesShardLocked("home"));
  EXPECT_FALSE(e.core().volumeUsesShardLocked(""));
  EXPECT_FALSE(e.core().volumeUsesShardLocked("vv"));
  EXPECT_FALSE(e.core().volumeUsesShardLocked("small"));
  EXPECT_FALSE(e.core().volumeUsesShardLocked("nosuch"));
  EXPECT_TRUE(e.core().volumeUsesShardLocked("big"));
  EXPECT_TRUE(e.core().volumeShardKeyLocked("nosuch").error().Is(files::ErrUnknownVolume));
}

TEST_F(ProjectTest, MissingShardIsNothingIndexedUntilTheFirstWrite) {
  AddVolume("big", Outside("big"), "sharded");
  AddVolume("small", Outside("small"));
  Engine& e = Open();
  auto lk = e.lock();
  EXPECT_EQ(e.core().ensureVolumeIndexLocked("big", false).value(), nullptr);
  // No index at all yet: no stores, and the shared ids stay listed.
  auto [none, none_ids] = e.core().volumeIndexStoresLocked({}).value();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none_ids, (std::vector<std::string>{"home", "small"}));

  ASSERT_NE(e.core().ensureStore(true).value(), nullptr);
  auto [stores, ids] = e.core().volumeIndexStoresLocked({}).value();
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0].ID, "shared");
  EXPECT_EQ(ids, (std::vector<std::string>{"home", "small"}));
  auto [only_big, big_ids] = e.core().volumeIndexStoresLocked({"big"}).value();
  EXPECT_TRUE(only_big.empty());
  EXPECT_TRUE(big_ids.empty());

  auto shard = e.core().ensureVolumeIndexLocked("big", true).value();
  ASSERT_NE(shard, nullptr);
  EXPECT_EQ(shard->Path(), base::Join(root_, ".zevarizov", "volumes", "big", "index.sqlite"));
  EXPECT_TRUE(base::Exists(shard->Path()));
  auto [both, both_ids] = e.core().volumeIndexStoresLocked({" big ", "home", ""}).value();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].ID, "shared");
  EXPECT_EQ(both[1].ID, "big");
  EXPECT_EQ(both_ids, (std::vector<std::string>{"home"}));
}

TEST_F(ProjectTest, OpeningAShardMovesTheVolumesRowsOutOfTheSharedIndex) {
  AddVolume("big", Outside("big"), "sharded");
  Engine& e = Open();
  auto shared = Shared();
  std::vector<files::Record> rows;
  for (int i = 0; i < 10; ++i) rows.push_back(Rec("big", "@big/f" + std::to_string(i) + ".txt"));
  ASSERT_TRUE(shared->UpsertBatch(rows).has_value());
  ASSERT_TRUE(shared->Upsert(Rec("home", "@home/keep.txt")).has_value());
  MarkScanned(*shared, "big", 10);

  auto lk = e.lock();
  auto shard = e.core().ensureVolumeIndexLocked("big", false);
  ASSERT_TRUE(shard.has_value());
  // Reads never create a shard file.
  EXPECT_EQ(*shard, nullptr);
  shard = e.core().ensureVolumeIndexLocked("big", true);
  ASSERT_TRUE(shard.has_value()) << shard.error().Message();
  EXPECT_EQ((*shard)->AllVolume("big").value().size(), 10u);
  ASSERT_TRUE((*shard)->MetaVolume("big").value().has_value());
  EXPECT_EQ((*shard)->MetaVolume("big").value()->Files, 10);
  EXPECT_TRUE(shared->AllVolume("big").value().empty());
  EXPECT_FALSE(shared->MetaVolume("big").value().has_value());
  EXPECT_EQ(shared->AllVolume("home").value().size(), 1u);
  // Open shards are handed out again, not reopened.
  EXPECT_EQ(e.core().ensureVolumeIndexLocked("big", false).value(), *shard);
}

TEST_F(ProjectTest, AClosedShardStaysAliveForItsHolderAndFailsCleanly) {
  AddVolume("big", Outside("big"), "sharded");
  Engine& e = Open();
  auto lk = e.lock();
  auto held = e.core().ensureVolumeIndexLocked("big", true).value();
  ASSERT_TRUE(held->Count().has_value());
  EXPECT_TRUE(e.core().closeVolumeIndexLocked("big").has_value());
  EXPECT_TRUE(e.core().closeVolumeIndexLocked("big").has_value());
  // The holder's query fails with the store's error instead of touching freed memory.
  EXPECT_FALSE(held->Count().has_value());
  // The next opening is a fresh store on the same file.
  auto again = e.core().ensureVolumeIndexLocked("big", false).value();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, held);
  EXPECT_TRUE(again->Count().has_value());
}

}  // namespace
}  // namespace zar::app
