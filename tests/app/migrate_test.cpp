// Path migration through the engine: bare reference targets and document paths of the
// shared index become "@home/..." once; a second run changes nothing.
#include "base/json.h"
#include "files/docs/article.h"
#include "files/refs/migrate_paths.h"
#include "files/index/refcheck.h"
#include "project_fixture.h"
#include "app/migrate/path_migration.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

class MigrateTest : public ProjectTest {};

TEST_F(MigrateTest, NoIndexGetsOneAndCountsZero) {
  Engine& e = Open();
  auto n = e.Migration().MigratePaths(base::Context::Background());
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, files::PathMigrateCounts{});
  EXPECT_TRUE(base::Stat(base::Join(root_, ".zevarizov", "db", "files.sqlite")).has_value());
}

TEST_F(MigrateTest, RewritesReferencesAndDocumentsOnce) {
  WriteFile(base::Join(root_, "c.canvas"), R"({"nodes":[{"id":"f","type":"file","file":"photos/x.png","x":1,"zz":true}]})");
  WriteFile(base::Join(root_, "photos", "x.png"), "p");
  Engine& e = Open();
  files::Record canvas = Rec("home", "@home/c.canvas");
  canvas.Extension = ".canvas";
  canvas.CanvasRefs = {{"f", "photos/x.png"}, {"g", "@home/photos/x.png"}};
  ASSERT_TRUE(Shared()->UpsertBatch({canvas, Rec("home", "@home/photos/x.png")}).has_value());

  auto first = e.Migration().MigratePaths(base::Context::Background());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->CanvasRefs, 1);
  EXPECT_EQ(first->CanvasJSON, 1);
  auto text = base::ReadFileLimited(base::Join(root_, "c.canvas"), 1 << 20);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("@home/photos/x.png"), std::string::npos) << *text;

  auto second = e.Migration().MigratePaths(base::Context::Background());
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(*second, files::PathMigrateCounts{});
}

// A bare article target names the file beside the article when there is one; else it
// takes the home form like every other bare path, so nothing is left for a second run.
TEST_F(MigrateTest, ArticleReferencesKeepTheirFileOrTakeTheHomeForm) {
  WriteFile(base::Join(root_, "notes", "a.article"),
            R"({"title":"A","blocks":[{"id":"p","type":"file","file":"pic.png"},)"
            R"({"id":"t","type":"file","file":"top.png"},{"id":"l","type":"file","file":"lost.png"}]})");
  WriteFile(base::Join(root_, "notes", "pic.png"), "p");
  WriteFile(base::Join(root_, "top.png"), "t");
  Engine& e = Open();
  files::Record article = Rec("home", "@home/notes/a.article");
  article.Extension = ".article";
  article.ArticleRefs = {{"p", "pic.png"}, {"t", "top.png"}, {"l", "lost.png"}};
  article.ArticleRefsOK = true;
  ASSERT_TRUE(
      Shared()->UpsertBatch({article, Rec("home", "@home/notes/pic.png"), Rec("home", "@home/top.png")}).has_value());

  auto first = e.Migration().MigratePaths(base::Context::Background());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  files::PathMigrateCounts want;
  want.ArticleRefs = 3;
  want.ArticleJSON = 1;
  EXPECT_EQ(*first, want);
  auto doc = files::ReadArticle(root_, "notes/a.article");
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_EQ(doc->Blocks->at(0).File, "@home/notes/pic.png");
  EXPECT_EQ(doc->Blocks->at(1).File, "@home/top.png");
  EXPECT_EQ(doc->Blocks->at(2).File, "@home/lost.png");
  // Only the reference to the missing file is broken, and it is stored in home form.
  files::RefCheckEnv env{{files::VolumeRoot{"home", root_}}};
  auto broken = Shared()->BrokenArticleRefs(&env);
  ASSERT_TRUE(broken.has_value()) << broken.error().Message();
  ASSERT_EQ(broken->size(), 1u);
  EXPECT_EQ(broken->at(0).Block, "l");
  EXPECT_EQ(broken->at(0).Target, "@home/lost.png");

  auto second = e.Migration().MigratePaths(base::Context::Background());
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(*second, files::PathMigrateCounts{});
  EXPECT_EQ(json::Encode(*second).value().find("unresolved"), std::string::npos);
}

TEST_F(MigrateTest, CancelledContextFailsAtOnce) {
  Engine& e = Open();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(e.Migration().MigratePaths(ctx).has_value());
  EXPECT_FALSE(base::Stat(base::Join(root_, ".zevarizov", "db", "files.sqlite")).has_value());
}

}  // namespace
}  // namespace zar::app
