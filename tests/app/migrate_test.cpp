// Path migration through the engine: bare reference targets and document paths of the
// shared index become "@home/..." once; a second run changes nothing.
#include "files/migrate_paths.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

class MigrateTest : public ProjectTest {};

TEST_F(MigrateTest, NoIndexGetsOneAndCountsZero) {
  Engine& e = Open();
  auto n = e.MigratePaths(base::Context::Background());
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

  auto first = e.MigratePaths(base::Context::Background());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->CanvasRefs, 1);
  EXPECT_EQ(first->CanvasJSON, 1);
  auto text = base::ReadFileLimited(base::Join(root_, "c.canvas"), 1 << 20);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("@home/photos/x.png"), std::string::npos) << *text;

  auto second = e.MigratePaths(base::Context::Background());
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(*second, files::PathMigrateCounts{});
}

TEST_F(MigrateTest, CancelledContextFailsAtOnce) {
  Engine& e = Open();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(e.MigratePaths(ctx).has_value());
  EXPECT_FALSE(base::Stat(base::Join(root_, ".zevarizov", "db", "files.sqlite")).has_value());
}

}  // namespace
}  // namespace zar::app
