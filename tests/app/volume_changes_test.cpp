// Volume changes: adding with overlap refusal, folder and policy changes moving rows
// between the shared index and shards, renames through the index and removal.
#include <unistd.h>

#include "app/errors.h"
#include "app/volumes/volume_changes.h"
#include "base/strings.h"
#include "config/config.h"
#include "files/index/errors.h"
#include "files/index/virtualfiles.h"
#include "project_fixture.h"
#include "app/volumes/project_volumes.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

class VolumeChangesTest : public ProjectTest {
 protected:
  std::string VolumesDir() { return base::Join(root_, ".zevarizov", "volumes"); }
  bool Exists(const std::string& p) { return base::Stat(p).has_value(); }
  // One indexed file and a scan summary in the store serving the volume.
  void Seed(std::string_view id, std::string_view rel) {
    auto lk = engine_->lock();
    auto st = engine_->core().ensureVolumeIndexLocked(id, true);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    std::vector<files::Record> rows{Rec(id, "@" + std::string(id) + "/" + std::string(rel))};
    ASSERT_TRUE((*st)->UpsertBatch(rows).has_value());
    MarkScanned(**st, id, 1);
  }
  int64_t RowsIn(const std::shared_ptr<files::Store>& st, std::string_view id) {
    auto rows = st->AllVolume(id);
    EXPECT_TRUE(rows.has_value());
    return rows ? static_cast<int64_t>(rows->size()) : -1;
  }
  std::string KeyOf(std::string_view id) {
    for (const auto& v : engine_->ConfigSnapshot().Volumes) {
      if (v.ID == id) return v.IndexKey;
    }
    return "<none>";
  }
};

TEST_F(VolumeChangesTest, AddShardedGetsFreshKeyAndNoFolderUntilFirstWrite) {
  Engine& e = Open();
  auto info = e.Volumes().AddVolumeWithOptions(" media ", Outside("media"), " Media ", "sharded", true);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->ID, "media");
  EXPECT_EQ(info->Name, "Media");
  EXPECT_EQ(info->Path, Outside("media", false));
  EXPECT_EQ(info->State, "not_scanned");
  EXPECT_TRUE(info->ReadOnly);
  ASSERT_EQ(info->IndexKey.size(), 26u);
  EXPECT_TRUE(base::HasPrefix(info->IndexKey, "v-"));
  EXPECT_EQ(info->IndexKey.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  EXPECT_FALSE(Exists(VolumesDir()));
  EXPECT_EQ(KeyOf("media"), info->IndexKey);

  auto list = e.Volumes().ListVolumes().value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].State, "not_scanned");

  Seed("media", "a.txt");
  EXPECT_TRUE(Exists(base::Join(VolumesDir(), info->IndexKey, "index.sqlite")));

  auto shared = e.Volumes().AddVolumeWithOptions("docs", Outside("docs"), "", "", false);
  ASSERT_TRUE(shared.has_value()) << shared.error().Message();
  EXPECT_EQ(shared->IndexMode, "shared");
  EXPECT_EQ(shared->IndexKey, "");
}

TEST_F(VolumeChangesTest, AddRefusesBadModesAndFolders) {
  WriteFile(base::Join(tmp_, "plain.txt"), "x");
  Engine& e = Open();
  for (std::string_view mode : {"Sharded", "SHARED", "both"}) {
    auto r = e.Volumes().AddVolumeWithOptions("v1", Outside("v1"), "", mode, false);
    ASSERT_FALSE(r.has_value()) << mode;
    EXPECT_EQ(r.error().Message(),
              Sprintf("config: volume index_mode %q must be %q or %q", base::TrimSpace(mode), "shared", "sharded"));
  }
  auto missing = e.Volumes().AddVolumeWithOptions("v1", Outside("nope", false), "", "", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), Sprintf("volume path %q does not exist", Outside("nope", false)));
  auto file = e.Volumes().AddVolumeWithOptions("v1", base::Join(tmp_, "plain.txt"), "", "", false);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Message(), Sprintf("volume path %q is not a directory", base::Join(tmp_, "plain.txt")));
  EXPECT_FALSE(e.Volumes().AddVolumeWithOptions("home", Outside("v1"), "", "", false).has_value());
  EXPECT_TRUE(e.ConfigSnapshot().Volumes.empty());
}

TEST_F(VolumeChangesTest, OverlappingRootsAreRefused) {
  AddVolume("a", Outside("a"));
  ASSERT_TRUE(base::MkdirAll(base::Join(root_, "inner")).has_value());
  ASSERT_TRUE(base::MkdirAll(base::Join(tmp_, "a", "deep")).has_value());
  ASSERT_EQ(symlink(base::Join(root_, "inner").c_str(), base::Join(tmp_, "link").c_str()), 0);
  Engine& e = Open();
  const std::vector<std::string> folders{root_, base::Join(root_, "inner"), tmp_, base::Join(tmp_, "link"),
                                         base::Join(tmp_, "a"), base::Join(tmp_, "a", "deep")};
  for (const auto& f : folders) {
    auto r = e.Volumes().AddVolumeWithOptions("b", f, "", "", false);
    ASSERT_FALSE(r.has_value()) << f;
    EXPECT_TRUE(r.error().Is(ErrVolumeOverlap)) << f << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message(), "volume root overlaps home or another volume");
  }
  // A sibling whose name merely starts like another root does not overlap it.
  EXPECT_TRUE(e.Volumes().AddVolumeWithOptions("b", Outside("a2"), "", "", false).has_value());
  // Changing a volume's folder leaves the volume itself out of the test.
  ASSERT_TRUE(base::MkdirAll(base::Join(tmp_, "a3")).has_value());
  auto moved = e.Volumes().SetVolume("a", base::Join(tmp_, "a", "deep"), "A");
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(moved->Path, base::Join(tmp_, "a", "deep"));
  EXPECT_EQ(moved->Name, "A");
  EXPECT_FALSE(e.Volumes().SetVolume("a", Outside("a2", false), "").has_value());
}

TEST_F(VolumeChangesTest, MissingVolumeFolderBlocksAddAndChange) {
  AddVolume("gone", Outside("gone"));
  AddVolume("b", Outside("b"));
  ASSERT_TRUE(base::RemoveAll(base::Join(tmp_, "gone")).has_value());
  Engine& e = Open();
  auto add = e.Volumes().AddVolumeWithOptions("c", Outside("c"), "", "", false);
  ASSERT_FALSE(add.has_value());
  EXPECT_TRUE(base::HasPrefix(add.error().Message(), "volume \"gone\": ")) << add.error().Message();
  auto set = e.Volumes().SetVolume("b", Outside("b2"), "");
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(base::HasPrefix(set.error().Message(), "volume \"gone\": ")) << set.error().Message();
}

TEST_F(VolumeChangesTest, RootOverlapRule) {
  struct Case {
    std::string_view a, b;
    bool overlap;
  };
  for (const auto& c : std::vector<Case>{{"/x/y", "/x/y/", true},
                                         {"/x/y", "/x/y/z", true},
                                         {"/x/y/z", "/x/y", true},
                                         {"/x/y", "/x/yz", false},
                                         {"/x/y", "/x/z", false},
                                         {"/x/./y", "/x/y", true}}) {
    EXPECT_EQ(volumeRootsOverlap(c.a, c.b), c.overlap) << c.a << " " << c.b;
  }
  EXPECT_FALSE(withinVolumeRoot("/x", "/x"));
  EXPECT_TRUE(withinVolumeRoot("/x", "/x/..y"));
}

TEST_F(VolumeChangesTest, PolicySwitchMovesRowsAndKeepsKey) {
  AddVolume("m", Outside("m"));
  Engine& e = Open();
  Seed("m", "a.txt");
  auto to_sharded = e.Volumes().SetVolumePolicy("m", "sharded", false);
  ASSERT_TRUE(to_sharded.has_value()) << to_sharded.error().Message();
  EXPECT_EQ(to_sharded->State, "");
  EXPECT_EQ(to_sharded->IndexMode, "sharded");
  EXPECT_EQ(KeyOf("m"), "m");
  const std::string folder = base::Join(VolumesDir(), "m");
  EXPECT_TRUE(Exists(base::Join(folder, "index.sqlite")));
  EXPECT_EQ(RowsIn(Shared(), "m"), 0);

  auto to_shared = e.Volumes().SetVolumePolicy("m", "", true);
  ASSERT_TRUE(to_shared.has_value()) << to_shared.error().Message();
  EXPECT_EQ(to_shared->IndexMode, "shared");
  EXPECT_TRUE(to_shared->ReadOnly);
  EXPECT_FALSE(Exists(folder));
  EXPECT_EQ(RowsIn(Shared(), "m"), 1);
  EXPECT_EQ(KeyOf("m"), "m");
  EXPECT_EQ(e.Volumes().ListVolumes().value()[1].State, "online");

  ASSERT_TRUE(e.Volumes().SetVolumePolicy("m", "sharded", false).has_value());
  EXPECT_TRUE(Exists(base::Join(folder, "index.sqlite")));
  EXPECT_EQ(RowsIn(Shared(), "m"), 0);
}

TEST_F(VolumeChangesTest, PolicyRefusals) {
  AddVirtual("virt", "stub:t", "@home/src");
  Engine& e = Open();
  auto unknown = e.Volumes().SetVolumePolicy("nope", "shared", false);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(files::ErrUnknownVolume));
  EXPECT_EQ(unknown.error().Message(), "unknown volume: \"nope\"");
  EXPECT_EQ(e.Volumes().SetVolumePolicy("virt", "sharded", false).error().Message(),
            "config: virtual volume \"virt\" uses the shared index");
  EXPECT_EQ(e.Volumes().SetVolumePolicy("home", "sharded", false).error().Message(), "config: volume id \"home\" is reserved");
  EXPECT_EQ(e.Volumes().SetVolume("home", Outside("h"), "").error().Message(), "config: volume id \"home\" is reserved");
}

TEST_F(VolumeChangesTest, RenameRefusals) {
  AddVolume("a", Outside("a"));
  AddVolume("b", Outside("b"));
  Engine& e = Open();
  struct Case {
    std::string_view from, to, message;
  };
  for (const auto& c : std::vector<Case>{{"a", " a ", "config: volume id unchanged"},
                                         {"home", "x", "config: volume \"home\" is reserved"},
                                         {"zz", "home", "config: volume \"home\" is reserved"},
                                         {"a", "b", "config: volume id \"b\" already exists"},
                                         {"zz", "y", "unknown volume: \"zz\""}}) {
    auto r = e.Volumes().RenameVolume(c.from, c.to);
    ASSERT_FALSE(r.has_value()) << c.from << "->" << c.to;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  EXPECT_FALSE(e.Volumes().RenameVolume("a", "Bad_Id").has_value());
  EXPECT_EQ(e.Volumes().RemoveVolume("home", true).error().Message(), "config: volume \"home\" is reserved");
}

TEST_F(VolumeChangesTest, RenameMovesRowsAndKeepsShard) {
  AddVolume("shared1", Outside("s1"));
  AddVolume("keyless", Outside("k1"), "sharded");
  Engine& e = Open();
  Seed("shared1", "a.txt");
  Seed("keyless", "b.txt");

  auto r1 = e.Volumes().RenameVolume("shared1", "shared2");
  ASSERT_TRUE(r1.has_value()) << r1.error().Message();
  EXPECT_EQ(r1->ID, "shared1");
  EXPECT_EQ(r1->NewID, "shared2");
  EXPECT_EQ(r1->Files, 1);
  EXPECT_TRUE(r1->ScanMeta);
  EXPECT_EQ(RowsIn(Shared(), "shared2"), 1);
  EXPECT_EQ(RowsIn(Shared(), "shared1"), 0);

  // A keyless shard is named by its id: the rename pins the old name as key, so the
  // volume keeps its rows and no second shard folder appears.
  auto r2 = e.Volumes().RenameVolume("keyless", "renamed");
  ASSERT_TRUE(r2.has_value()) << r2.error().Message();
  EXPECT_EQ(r2->Files, 1);
  EXPECT_EQ(KeyOf("renamed"), "keyless");
  EXPECT_FALSE(Exists(base::Join(VolumesDir(), "renamed")));
  auto list = e.Volumes().ListVolumes().value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].ID, "renamed");
  EXPECT_EQ(list[2].State, "online");
  EXPECT_EQ(list[2].Files, std::optional<int64_t>(1));
}

TEST_F(VolumeChangesTest, RenameMovesVirtualMembers) {
  AddVirtual("arch", "stub:t", "@home/src");
  Engine& e = Open();
  {
    std::vector<files::VirtualRecord> rows(2);
    rows[0].Volume = "arch";
    rows[0].ParentZar = "@arch";
    rows[0].Path = "@arch/c.zip";
    rows[0].Name = "c.zip";
    rows[1].Volume = "arch";
    rows[1].ParentZar = "@arch/c.zip";
    rows[1].Path = "@arch/c.zip/m.txt";
    rows[1].Name = "m.txt";
    ASSERT_TRUE(Shared()->UpsertVirtualBatch(rows).has_value());
  }
  ASSERT_TRUE(e.Volumes().RenameVolume("arch", "books").has_value());
  auto st = Shared();
  EXPECT_EQ(st->CountVirtualVolume("arch").value(), 0);
  EXPECT_EQ(st->CountVirtualVolume("books").value(), 2);
  auto member = st->GetVirtualVolume("books", "@books/c.zip/m.txt").value();
  ASSERT_TRUE(member.has_value());
  EXPECT_EQ(member->ParentZar, "@books/c.zip");
  EXPECT_EQ(e.Volumes().ListVolumes().value()[1].State, "online");
}

TEST_F(VolumeChangesTest, RemoveCountsThenPurges) {
  AddVolume("empty", Outside("e"));
  AddVolume("sh", Outside("sh"), "sharded");
  Engine& e = Open();
  auto zero = e.Volumes().RemoveVolume("empty", false);
  ASSERT_TRUE(zero.has_value()) << zero.error().Message();
  EXPECT_EQ(*zero, VolumeImpactCounts{.ID = "empty"});

  Seed("sh", "a.txt");
  auto dry = e.Volumes().RemoveVolume("sh", false);
  ASSERT_TRUE(dry.has_value()) << dry.error().Message();
  EXPECT_EQ(dry->Files, 1);
  EXPECT_TRUE(dry->ScanMeta);
  EXPECT_EQ(e.ConfigSnapshot().Volumes.size(), 2u);
  const std::string folder = base::Join(VolumesDir(), "sh");
  EXPECT_TRUE(Exists(folder));

  auto done = e.Volumes().RemoveVolume("sh", true);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(*done, *dry);
  EXPECT_FALSE(Exists(folder));
  ASSERT_EQ(e.ConfigSnapshot().Volumes.size(), 1u);
  EXPECT_TRUE(e.Volumes().RemoveVolume("sh", false).error().Is(files::ErrUnknownVolume));
  EXPECT_EQ(json::Encode(*done).value(),
            R"({"id":"sh","files":1,"fts":0,"canvasRefs":0,"articleRefs":0,"linkRefs":0,"scanMeta":true})");
}

TEST(VolumeIndexKey, FreshKeysDiffer) {
  std::string a = newVolumeIndexKey();
  std::string b = newVolumeIndexKey();
  EXPECT_EQ(a.size(), 26u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zar::app
