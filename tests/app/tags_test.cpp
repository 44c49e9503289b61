// The engine's tags and folder covers: storage keys, inheritance, the path limit, the
// events, and what deletes, volume renames, removals and the migration do to them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/engine.h"
#include "app/covers/project_covers.h"
#include "app/errors.h"
#include "app/events/hub.h"
#include "app/index/file_index.h"
#include "app/migrate/path_migration.h"
#include "app/tags/project_tags.h"
#include "app/trash/project_trash.h"
#include "app/volumes/project_volumes.h"
#include "base/fsutil.h"
#include "base/sync.h"
#include "files/scan/scanner.h"
#include "folders/store.h"
#include "project_fixture.h"
#include "tags/store.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

using testing::Bg;

template <class T>
std::vector<std::string> reasons(base::BoundedQueue<T>& q) {
  std::vector<std::string> out;
  while (auto v = q.TryReceive()) out.push_back(v->Reason);
  return out;
}

class TagsTest : public ProjectTest {
 protected:
  tags::Tag Tag(std::string_view path, std::string_view tag) {
    auto t = engine_->Tags().TagPath(Bg(), path, tag);
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    return t.value_or(tags::Tag{});
  }
  std::map<std::string, std::vector<std::string>> Direct() {
    auto idx = engine_->Tags().TagsIndex(Bg());
    EXPECT_TRUE(idx.has_value()) << idx.error().Message();
    return idx ? idx->Direct : std::map<std::string, std::vector<std::string>>{};
  }
  std::map<std::string, std::vector<std::string>> Covers() {
    auto all = engine_->Covers().Covers(Bg());
    EXPECT_TRUE(all.has_value()) << all.error().Message();
    return all.value_or(std::map<std::string, std::vector<std::string>>{});
  }
  std::string Home(std::string_view rel) const { return base::Join(root_, rel); }
};

TEST_F(TagsTest, CreateReturnsTheExistingTagAndEveryChangePublishes) {
  Engine& e = Open();
  auto sub = e.Events().SubscribeTags();
  auto work = e.Tags().CreateTag(Bg(), "work", "blue");
  ASSERT_TRUE(work.has_value()) << work.error().Message();
  auto again = e.Tags().CreateTag(Bg(), "Work", "red");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ID, work->ID);
  EXPECT_EQ(again->Color, "blue");
  ASSERT_TRUE(e.Tags().SetTagColor(Bg(), work->ID, "teal").has_value());
  EXPECT_TRUE(e.Tags().SetTagColor(Bg(), work->ID, "pink").error().Is(tags::ErrInvalidColor));
  ASSERT_TRUE(e.Tags().DeleteTag(Bg(), work->ID).has_value());
  EXPECT_TRUE(e.Tags().DeleteTag(Bg(), work->ID).error().Is(tags::ErrNotFound));
  EXPECT_EQ(reasons(*sub.Events), (std::vector<std::string>{"create", "create", "color", "delete"}));
}

TEST_F(TagsTest, MembershipKeysAndInheritance) {
  WriteFile(Home("docs/a.txt"), "a");
  WriteFile(Home("_zar/extensions/e/x.js"), "h");
  std::string media = Outside("media");
  WriteFile(base::Join(media, "x.jpg"), "x");
  AddVolume("media", media);
  Engine& e = OpenScanned({"home", "media"});
  auto sub = e.Events().SubscribeTags();

  tags::Tag docs = Tag("docs", "Docs");
  EXPECT_EQ(docs.Color, "red");
  Tag("@home/docs/a.txt", "File");
  Tag("@media/x.jpg", "Photo");
  Tag("@media", "Root");
  EXPECT_EQ(Tag("docs", docs.ID).ID, docs.ID);
  auto direct = Direct();
  EXPECT_TRUE(direct.contains("docs"));
  EXPECT_TRUE(direct.contains("docs/a.txt"));
  EXPECT_TRUE(direct.contains("@media/x.jpg"));
  EXPECT_TRUE(direct.contains("@media"));

  // A path the scanner skips, and one that is nowhere.
  auto skipped = e.Tags().TagPath(Bg(), "_zar/extensions/e/x.js", "Docs");
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().Message(), "path not in project: @home/_zar/extensions/e/x.js");
  EXPECT_EQ(e.Tags().TagPath(Bg(), "docs/none.txt", "Docs").error().Message(),
            "path not in project: @home/docs/none.txt");
  EXPECT_EQ(e.Tags().TagPath(Bg(), "docs", " ").error().Message(), "invalid tag name");

  auto on = e.Tags().TagsFor(Bg(), "docs/a.txt");
  ASSERT_TRUE(on.has_value()) << on.error().Message();
  ASSERT_EQ(on->size(), 2u);
  EXPECT_EQ((*on)[0].Name, "File");
  EXPECT_TRUE((*on)[0].Direct);
  EXPECT_EQ((*on)[1].Name, "Docs");
  EXPECT_FALSE((*on)[1].Direct);
  EXPECT_EQ((*on)[1].Source, "docs");

  // The volume root's tag stays on the root.
  auto x = e.Tags().TagsFor(Bg(), "@media/x.jpg").value();
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(x[0].Name, "Photo");
  EXPECT_EQ(e.Tags().TagsFor(Bg(), "@media").value().size(), 1u);

  // A tag on the project root reaches every path; tagging the file itself makes it direct.
  Tag("", "Everywhere");
  Tag("docs/a.txt", docs.ID);
  auto all = e.Tags().TagsForPaths(Bg(), {"docs/a.txt", "/docs/a.txt/", "@media/x.jpg"});
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  const auto& a = all->at("docs/a.txt");
  ASSERT_EQ(a.size(), 3u);
  // Both direct tags now, in name order.
  EXPECT_EQ(a[0].Name, "Docs");
  EXPECT_TRUE(a[0].Direct);
  EXPECT_EQ(a[0].Source, "docs/a.txt");
  EXPECT_EQ(a[1].Name, "File");
  EXPECT_EQ(a[2].Source, "");
  EXPECT_FALSE(a[2].Direct);
  EXPECT_EQ(all->at("@media/x.jpg").back().Name, "Everywhere");

  ASSERT_TRUE(e.Tags().UntagPath(Bg(), "docs/a.txt", "0000000000000000").has_value());
  auto r = reasons(*sub.Events);
  EXPECT_EQ(r.size(), 8u);
  EXPECT_EQ(r.back(), "untag");
}

TEST_F(TagsTest, CollectionGathersTaggedFoldersAndFilesOnce) {
  for (std::string n : {"a", "b", "C"}) WriteFile(Home("docs/" + n + ".txt"), n);
  WriteFile(Home("gone.txt"), "g");
  Engine& e = OpenScanned();
  tags::Tag t = Tag("docs", "T");
  Tag("docs/b.txt", t.ID);
  Tag("gone.txt", t.ID);
  ASSERT_TRUE(base::RemoveAll(Home("gone.txt")).has_value());
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(Bg(), "home").second.has_value());

  auto c = e.Tags().TagCollection(Bg(), t.ID, {});
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ASSERT_EQ(c->Dirs.size(), 1u);
  EXPECT_EQ(c->Dirs[0].Path, "@home/docs");
  EXPECT_EQ(c->Dirs[0].Name, "docs");
  EXPECT_EQ(c->Dirs[0].Files, 3);
  ASSERT_EQ(c->Files.size(), 3u);
  EXPECT_EQ(c->Files[0].Name, "a.txt");
  EXPECT_EQ(c->Files[2].Name, "C.txt");
  EXPECT_EQ(c->Tag.Files, 3);

  auto none = e.Tags().TagCollection(Bg(), t.ID, {"home"});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Dirs.empty());
  EXPECT_TRUE(none->Files.empty());
  EXPECT_EQ(none->Tag.Files, 0);
  EXPECT_TRUE(e.Tags().TagCollection(Bg(), "Docs", {}).error().Is(tags::ErrNotFound));
}

TEST_F(TagsTest, TagsForPathsRefusesMoreThanTheLimit) {
  Engine& e = Open();
  std::vector<std::string> paths(5000, "a");
  EXPECT_TRUE(e.Tags().TagsForPaths(Bg(), paths).has_value());
  paths.push_back("b");
  auto over = e.Tags().TagsForPaths(Bg(), paths);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "too many paths: 5001 paths, limit 5000");
  EXPECT_TRUE(over.error().Is(ErrTooManyPaths));
}

TEST_F(TagsTest, CoversKeepTheNewestThreeOfExistingFiles) {
  for (std::string n : {"1", "2", "3", "4"}) WriteFile(Home("pics/" + n + ".jpg"), n);
  Engine& e = Open();
  EXPECT_TRUE(e.Covers().AddCover(Bg(), "pics", "").error().Is(folders::ErrEmptyImage));
  EXPECT_EQ(e.Covers().AddCover(Bg(), "pics", "pics/none.jpg").error().Message(), "file not found");
  EXPECT_EQ(e.Covers().AddCover(Bg(), "", "pics").error().Message(), "is a directory");
  for (std::string n : {"1", "2", "3"}) ASSERT_TRUE(e.Covers().AddCover(Bg(), "pics", "pics/" + n + ".jpg"));
  auto four = e.Covers().AddCover(Bg(), "pics", "/pics/4.jpg");
  ASSERT_TRUE(four.has_value()) << four.error().Message();
  EXPECT_EQ(*four, (std::vector<std::string>{"pics/2.jpg", "pics/3.jpg", "pics/4.jpg"}));
  auto left = e.Covers().RemoveCover(Bg(), "pics", "pics/9.jpg");
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->size(), 3u);
}

TEST_F(TagsTest, PurgeForgetsTagsAndCoversOfTheDeletedTree) {
  WriteFile(Home("pics/a.jpg"), "a");
  WriteFile(Home("Pics/b.jpg"), "b");
  Engine& e = OpenScanned();
  Tag("pics/a.jpg", "T");
  Tag("Pics/b.jpg", "T");
  ASSERT_TRUE(e.Covers().AddCover(Bg(), "albums", "@home/pics/a.jpg"));
  ASSERT_TRUE(e.Covers().AddCover(Bg(), "@home/Pics", "@home/Pics/b.jpg"));
  auto [items, st] = e.Trash().Trash(Bg(), {"pics"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_TRUE(e.Trash().Purge(Bg(), {items[0].ID}).has_value());
  // The trash keeps volume paths: tags are dropped under the bare home keys they stand
  // for, covers under the volume path as given; only the folder of that exact case goes.
  auto direct = Direct();
  EXPECT_FALSE(direct.contains("pics/a.jpg"));
  EXPECT_TRUE(direct.contains("Pics/b.jpg"));
  auto covers = Covers();
  EXPECT_FALSE(covers.contains("albums"));
  EXPECT_TRUE(covers.contains("@home/Pics"));
}

// A file or folder deleted outside the engine and applied to the index takes its tags
// and covers along; a trashed one keeps them for its restore, even once the index is
// told of the path going. A project that never tagged or set a cover gets no store
// from a drop.
TEST_F(TagsTest, AppliedDeletionsDropTagsAndCoversAndTrashedPathsKeepThem) {
  WriteFile(Home("docs/a.jpg"), "a");
  WriteFile(Home("pics/b.jpg"), "b");
  WriteFile(Home("keep/c.jpg"), "c");
  WriteFile(Home("gone.txt"), "g");
  Engine& e = OpenScanned();
  ASSERT_TRUE(base::RemoveAll(Home("gone.txt")).has_value());
  ASSERT_TRUE(e.Index().Apply(Bg(), {"gone.txt"}).has_value());
  EXPECT_FALSE(base::Exists(tags::StorePath(root_)));
  EXPECT_FALSE(base::Exists(folders::StorePath(root_)));

  for (const char* p : {"docs/a.jpg", "pics/b.jpg", "pics", "keep/c.jpg"}) Tag(p, "T");
  ASSERT_TRUE(e.Covers().AddCover(Bg(), "albums", "docs/a.jpg"));
  ASSERT_TRUE(e.Covers().AddCover(Bg(), "pics", "pics/b.jpg"));
  ASSERT_TRUE(e.Covers().AddCover(Bg(), "keep", "keep/c.jpg"));

  ASSERT_TRUE(base::RemoveAll(Home("docs/a.jpg")).has_value());
  ASSERT_TRUE(base::RemoveAll(Home("pics")).has_value());
  auto [items, st] = e.Trash().Trash(Bg(), {"keep/c.jpg"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_TRUE(e.Index().Apply(Bg(), {"docs/a.jpg", "pics", "keep/c.jpg"}).has_value());

  auto direct = Direct();
  EXPECT_FALSE(direct.contains("docs/a.jpg"));
  EXPECT_FALSE(direct.contains("pics"));
  EXPECT_FALSE(direct.contains("pics/b.jpg"));
  auto covers = Covers();
  EXPECT_FALSE(covers.contains("albums"));
  EXPECT_FALSE(covers.contains("pics"));

  ASSERT_TRUE(e.Trash().Restore(Bg(), {items[0].ID}).second.has_value());
  EXPECT_TRUE(Direct().contains("keep/c.jpg"));
  EXPECT_EQ(Covers()["keep"], std::vector<std::string>{"keep/c.jpg"});
}

TEST_F(TagsTest, VolumeRenameRewritesTagsAndCoversAndRemovalKeepsThem) {
  std::string ext = Outside("ext");
  WriteFile(base::Join(ext, "x.jpg"), "x");
  WriteFile(Home("docs/a.jpg"), "a");
  AddVolume("ext", ext);
  Engine& e = OpenScanned({"home", "ext"});
  Tag("@ext/x.jpg", "T");
  Tag("docs/a.jpg", "T");
  ASSERT_TRUE(e.Covers().AddCover(Bg(), "@ext", "@ext/x.jpg"));
  ASSERT_TRUE(e.Covers().AddCover(Bg(), "docs", "docs/a.jpg"));

  auto renamed = e.Volumes().RenameVolume("ext", "pics");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Message();
  EXPECT_EQ(renamed->Tags, 1);
  EXPECT_EQ(renamed->Folders, 1);
  EXPECT_TRUE(Direct().contains("@pics/x.jpg"));
  EXPECT_TRUE(Covers().contains("@pics"));

  ASSERT_TRUE(e.Volumes().RemoveVolume("pics", true).has_value());
  EXPECT_TRUE(Direct().contains("@pics/x.jpg"));
  EXPECT_EQ(Covers()["@pics"], std::vector<std::string>{"@pics/x.jpg"});

  // The migration moves bare covers into the volume form, once, and leaves the bare
  // tag keys alone.
  auto migrated = e.Migration().MigratePaths(Bg());
  ASSERT_TRUE(migrated.has_value()) << migrated.error().Message();
  EXPECT_EQ(migrated->Folders, 1);
  EXPECT_EQ(migrated->Tags, 0);
  EXPECT_EQ(Covers()["@home/docs"], std::vector<std::string>{"@home/docs/a.jpg"});
  EXPECT_TRUE(Direct().contains("docs/a.jpg"));
  EXPECT_EQ(e.Migration().MigratePaths(Bg())->Folders, 0);
}

}  // namespace
}  // namespace zar::app
