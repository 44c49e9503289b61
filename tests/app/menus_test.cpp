#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/engine.h"
#include "app/menus/project_menus.h"
#include "base/pathutil.h"
#include "base/regex.h"
#include "base/fsutil.h"
#include "menus/file.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

class MenusTest : public ProjectTest {
 protected:
  std::string menusPath() { return menus::FilePath(root_); }
  std::string stored() { return zar::testing::ReadFile(menusPath()); }
  static menus::Bookmark bm(std::string id, std::string href) { return menus::Bookmark{std::move(id), "", std::move(href), {}, {}}; }
};

TEST_F(MenusTest, BookmarksGetIdsAndKeepTheirOrder) {
  Engine& e = Open();
  ASSERT_TRUE(e.Menus().AddBookmark({true, true}, bm("", "/files")));
  auto v = e.Menus().AddBookmark({true, true}, bm("", "/tags"));
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  ASSERT_EQ(v->Bookmarks.size(), 2u);
  auto id = base::Regex::MustCompile("b[0-9a-f]{12}");
  EXPECT_TRUE(id.FullMatch(v->Bookmarks[0].ID)) << v->Bookmarks[0].ID;
  EXPECT_TRUE(id.FullMatch(v->Bookmarks[1].ID)) << v->Bookmarks[1].ID;
  EXPECT_EQ(v->Bookmarks[0].Href, "/files");
  EXPECT_EQ(v->Bookmarks[1].Href, "/tags");

  const std::string before = stored();
  auto dup = e.Menus().AddBookmark({true, true}, bm(v->Bookmarks[0].ID, "/x"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "menus: invalid node");
  EXPECT_EQ(stored(), before);

  auto set = e.Menus().SetMenus({true, true}, menus::File{1, {}, {}, {}, {bm("", "/a")}});
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Message(), "menus: invalid node: bookmark id");
  EXPECT_EQ(stored(), before);
}

TEST_F(MenusTest, RemovingBookmarks) {
  Engine& e = Open();
  auto none = e.Menus().RemoveBookmark("b000000000000", {true, true});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(menus::ErrBookmarkNotFound));

  ASSERT_TRUE(e.Menus().AddBookmark({true, true}, bm("b1", "/files")));
  EXPECT_EQ(e.Menus().RemoveBookmark("b2", {true, true}).error().Message(), "menus: bookmark not found");
  auto v = e.Menus().RemoveBookmark("b1", {true, true});
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_FALSE(base::Exists(menusPath())) << "the last bookmark of a bookmarks-only file removes the file";

  ASSERT_TRUE(e.Menus().SetMenus({true, true}, menus::File{1, {menus::Node{"files", "", "", "", {}}}, {}, {}, {bm("b1", "/a")}}));
  ASSERT_TRUE(e.Menus().RemoveBookmark("b1", {true, true}));
  ASSERT_TRUE(base::Exists(menusPath()));
  EXPECT_EQ(stored().find("bookmarks"), std::string::npos);
}

TEST_F(MenusTest, ResetKeepsBookmarksAndHandEditedLimitsBlockWrites) {
  Engine& e = Open();
  ASSERT_TRUE(e.Menus().SetMenus(
      {true, true}, menus::File{1, {menus::Node{"files", "", "", "", {}}}, {}, {}, {bm("b1", "/a"), bm("b2", "/b")}}));
  auto v = e.Menus().ResetMenus({true, true});
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  auto f = menus::Load(root_);
  ASSERT_TRUE(f.has_value() && f->has_value());
  EXPECT_TRUE((*f)->Bar.empty());
  EXPECT_EQ((*f)->Bookmarks.size(), 2u);
  EXPECT_EQ(v->Bar.front().ID, "overview");

  std::string bar = R"({"bar":[)";
  for (int i = 0; i < 11; ++i) bar += std::string(i ? "," : "") + R"({"id":"files"})";
  WriteFile(menusPath(), bar + "]}");
  EXPECT_TRUE(e.Menus().Menus({true, true}).has_value());
  EXPECT_EQ(e.Menus().AddBookmark({true, true}, bm("", "/a")).error().Message(), "menus: invalid node: too many bar nodes");
}

TEST_F(MenusTest, CatalogueFollowsConfigScanAndLegacyIds) {
  WriteFile(base::Join(root_, ".zevarizov", "config.toml"), "[features]\nplugins = false\n");
  Engine& e = Open();
  WriteFile(menusPath(), R"({"menu":[{"id":"research-catalogs"},{"id":"about"}],"hidden":["research-catalogs"]})");
  auto v = e.Menus().Menus({false, true});
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  for (const menus::Item& it : v->Catalog) {
    EXPECT_NE(it.ID, "plugins");
    EXPECT_NE(it.ID, "plugin-jobs");
    EXPECT_NE(it.ID, "scan");
  }
  ASSERT_TRUE(v->Authored.has_value());
  EXPECT_EQ(v->Authored->Menu[0].ID, "extension:research-catalogs:view:main");
  EXPECT_EQ(v->Authored->Hidden[0], "extension:research-catalogs:view:main");
  EXPECT_EQ(v->Menu.front().ID, "about");
  EXPECT_NE(stored().find("\"research-catalogs\""), std::string::npos);
}

TEST(MenuSegments, ExtensionAndAdminHrefs) {
  EXPECT_EQ(extensionViewItem("a/b", "main", "A").Href, "/extensions/a%2Fb");
  EXPECT_EQ(extensionViewItem("e", "x y", "X").Href, "/extensions/e/x%20y");
  EXPECT_EQ(extensionViewItem("e", "v", "X").ID, "extension:e:view:v");
  menus::Item admin = pluginAdminItem("acme.x", "set$&+:=@~", "S");
  EXPECT_EQ(admin.ID, "plugin:acme.x:admin:set$&+:=@~");
  EXPECT_EQ(admin.Href, "/plugin-admin/acme.x/set$&+:=@~");
}

// Every writer loads, changes and saves the whole file: without one lock around that,
// concurrent additions lose each other's bookmarks, and a save in place lets a reader
// see a torn file.
TEST_F(MenusTest, ConcurrentBookmarkWritesLoseNothing) {
  Engine& e = Open();
  constexpr int kThreads = 8;
  constexpr int kEach = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&e, &failures] {
      for (int i = 0; i < kEach; ++i) {
        if (!e.Menus().AddBookmark({true, true}, bm("", "/files"))) ++failures;
      }
    });
  }
  // A reader never sees half a file: each save replaces it whole by a rename.
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (writing.load()) {
      if (!e.Menus().Menus({true, true})) ++torn;
    }
  });
  for (auto& t : threads) t.join();
  writing.store(false);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  auto f = menus::Load(root_);
  ASSERT_TRUE(f.has_value() && f->has_value()) << (f ? "no file" : f.error().Message());
  EXPECT_EQ((*f)->Bookmarks.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace zar::app
