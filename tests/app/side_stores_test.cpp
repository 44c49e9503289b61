// The side-store observer: a registered store sees a path leave the index or change, a
// volume's rename, removal and shard switch, the bare-path migration and the close,
// and its counts are added into what those report.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/engine.h"
#include "app/core/core.h"
#include "app/index/file_index.h"
#include "app/migrate/path_migration.h"
#include "app/core/side_store.h"
#include "app/volumes/project_volumes.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "files/refs/migrate_paths.h"
#include "files/scan/scanner.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

// Records every call and counts one tag per rename step, so a counter that was added
// twice shows.
struct RecordingStore : SideStore {
  std::vector<std::string> calls;
  void DropPathLocked(std::string_view canonical, bool prefix) override {
    calls.push_back("drop " + std::string(canonical) + (prefix ? " tree" : ""));
  }
  void ChangedPathLocked(std::string_view canonical) override { calls.push_back("changed " + std::string(canonical)); }
  Status CountVolumeRenameLocked(std::string_view prefix, std::string_view id, VolumeRenameCounts& c) override {
    calls.push_back("count " + std::string(prefix) + " " + std::string(id));
    c.Tags += 1;
    return {};
  }
  Status RenameVolumeLocked(std::string_view id, std::string_view new_id, VolumeRenameCounts& c) override {
    calls.push_back("rename " + std::string(id) + " " + std::string(new_id));
    c.Tags += 1;
    c.Vectors += 2;
    return {};
  }
  Status CloseVolumeLocked(std::string_view id) override {
    calls.push_back("close-volume " + std::string(id));
    return {};
  }
  Status PurgeVolumeLocked(std::string_view id) override {
    calls.push_back("purge " + std::string(id));
    return {};
  }
  Status MigratePathsLocked(files::PathMigrateCounts& c) override {
    calls.push_back("migrate");
    c.Folders += 3;
    return {};
  }
  Status CloseLocked() override {
    calls.push_back("close");
    return {};
  }
};

class SideStoresTest : public ProjectTest {
 protected:
  std::pair<std::shared_ptr<RecordingStore>, std::shared_ptr<RecordingStore>> Register(Engine& e) {
    auto a = std::make_shared<RecordingStore>();
    auto b = std::make_shared<RecordingStore>();
    auto lk = e.lock();
    e.core().sideStores().Register(a);
    e.core().sideStores().Register(b);
    return {a, b};
  }
};

TEST_F(SideStoresTest, VolumeRenameAndRemovalLoopOverEveryStoreAndAddTheirCounts) {
  AddVolume("ext", Outside("ext"));
  AddVolume("big", Outside("big"), "sharded");
  Engine& e = Open();
  auto [a, b] = Register(e);

  auto impact = e.Volumes().RemoveVolume("ext", false);
  ASSERT_TRUE(impact.has_value()) << impact.error().Message();
  auto renamed = e.Volumes().RenameVolume("ext", "outer");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Message();
  // Two stores, one tag each from the rename itself; the count before it is not kept.
  EXPECT_EQ(renamed->Tags, 2);
  EXPECT_EQ(renamed->Vectors, 4);
  ASSERT_TRUE(e.Volumes().RemoveVolume("outer", true).has_value());
  ASSERT_TRUE(e.Volumes().RemoveVolume("big", true).has_value());
  for (const auto& s : {a, b}) {
    EXPECT_EQ(s->calls, (std::vector<std::string>{"count @ext ext", "rename ext outer", "purge outer",
                                                  "close-volume big", "purge big"}));
  }

  auto migrated = e.Migration().MigratePaths(base::Context::Background());
  ASSERT_TRUE(migrated.has_value()) << migrated.error().Message();
  EXPECT_EQ(migrated->Folders, 6);

  ASSERT_TRUE(e.Close().has_value());
  EXPECT_EQ(a->calls.back(), "close");
  EXPECT_EQ(b->calls.back(), "close");
}

TEST_F(SideStoresTest, PathsLeavingTheIndexOrChangingReachEveryStore) {
  WriteFile(base::Join(root_, "d", "x.txt"), "x");
  WriteFile(base::Join(root_, "y.txt"), "y");
  Engine& e = Open();
  auto [totals, scanned] = e.Index().ScanVolumeWithOptions(base::Context::Background(), "home");
  ASSERT_TRUE(scanned.has_value()) << scanned.error().Message();
  auto [a, b] = Register(e);

  WriteFile(base::Join(root_, "y.txt"), "changed, and longer");
  ASSERT_TRUE(base::RemoveAll(base::Join(root_, "d")).has_value());
  auto ev = e.Index().Apply(base::Context::Background(), {"y.txt", "d"});
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  for (const auto& s : {a, b}) {
    EXPECT_EQ(s->calls, (std::vector<std::string>{"changed @home/y.txt", "drop @home/d tree"}));
  }
}

}  // namespace
}  // namespace zar::app
