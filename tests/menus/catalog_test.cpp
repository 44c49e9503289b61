#include "menus/catalog.h"

#include <gtest/gtest.h>

#include <string>

namespace zar::menus {
namespace {

Node item(std::string id) { return Node{std::move(id), "", "", "", {}}; }

// "id" for items, "id[children]" for groups and holders: the chrome at a glance.
std::string shape(const std::vector<Resolved>& nodes) {
  std::string out;
  for (const Resolved& r : nodes) {
    if (!out.empty()) out += " ";
    out += r.ID;
    if (r.Kind != "item") out += "[" + shape(r.Items) + "]";
  }
  return out;
}

std::vector<Item> withContributed(std::vector<Item> cat) {
  cat.push_back(Item{"media", "Media", "/p/media", "bar", {}});
  cat.push_back(Item{"vectors", "Vectors", "/p/vectors", "menu", {}});
  cat.push_back(Item{"plugin:x:panel", "X", "/p/x", "menu", {}});
  cat.push_back(Item{"extension:e:view:main", "E", "/extensions/e", "menu", {}});
  return cat;
}

const std::vector<TypeRef> kTypes = {{"article", "Article", true, true}, {"note", "Note", true, true},
                                     {"location", "Location", true, true}, {"recipe", "", true, true},
                                     {"event", "Event", false, true}};

TEST(MenusCatalog, BuiltInCatalogueFollowsFeaturesTypesAndScan) {
  std::map<std::string, bool> off = {{"tags", false}, {"plugins", false}};
  std::vector<std::string> ids;
  for (const Item& it : Catalog(&off, kTypes, false)) ids.push_back(it.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"overview", "files", "type:article", "type:note", "type:location",
                                           "type:recipe", "canvases", "extensions", "trash", "sync", "config",
                                           "about", "bookmarks"}));
  auto all = Catalog(nullptr, kTypes, true);
  EXPECT_EQ(all[3].Label, "Articles");
  EXPECT_EQ(all[4].Label, "Notes");
  EXPECT_EQ(all[6].Label, "recipe");
  EXPECT_EQ(all[6].Href, "/types/recipe");
  EXPECT_EQ(all[7].ID, "scan");
}

TEST(MenusCatalog, DefaultArrangement) {
  View v = Resolve(nullptr, withContributed(Catalog(nullptr, kTypes, true)));
  EXPECT_EQ(shape(v.Bar),
            "overview files media tags group:make[canvases type:article type:note] group:atlas[type:location]");
  EXPECT_EQ(shape(v.Menu),
            "group:maintain[scan trash] group:project[sync config plugins plugin-jobs extensions plugin:x:panel] "
            "group:workshop[vectors] about bookmarks[] extension:e:view:main");
  EXPECT_FALSE(v.Authored.has_value());
  EXPECT_EQ(v.Layout.V, 1);

  View no_scan = Resolve(nullptr, Catalog(nullptr, {}, false));
  EXPECT_EQ(shape(no_scan.Menu).substr(0, 22), "group:maintain[trash] ");
}

TEST(MenusCatalog, BookmarksOnlyFileResolvesLikeNoFile) {
  File f{1, {}, {}, {}, {Bookmark{"b1", "Home", "/files", {}, {}}}};
  auto cat = Catalog(nullptr, {}, true);
  View v = Resolve(&f, cat);
  EXPECT_EQ(shape(v.Menu),
            "group:maintain[scan trash] group:project[sync config plugins plugin-jobs extensions] about bookmarks[b1]");
  ASSERT_TRUE(v.Authored.has_value());
  ASSERT_EQ(v.Bookmarks.size(), 1u);
  auto json_text = json::Encode(Resolve(nullptr, cat));
  ASSERT_TRUE(json_text.has_value());
  EXPECT_NE(json_text->find("\"bookmarks\":[]"), std::string::npos);
  EXPECT_NE(json_text->find("\"authored\":null"), std::string::npos);
  EXPECT_NE(json_text->find("{\"id\":\"bookmarks\",\"kind\":\"bookmarks\",\"label\":\"Bookmarks\"}"),
            std::string::npos);
}

TEST(MenusCatalog, AuthoredArrangementPlacesExtras) {
  auto cat = withContributed(Catalog(nullptr, kTypes, true));
  File bar_only{1, {item("files")}, {}, {}, {}};
  View v = Resolve(&bar_only, cat);
  EXPECT_EQ(shape(v.Bar), "files overview tags type:article type:note type:location type:recipe media");
  EXPECT_EQ(shape(v.Menu),
            "scan canvases plugins plugin-jobs extensions trash sync config about bookmarks[] vectors plugin:x:panel "
            "extension:e:view:main");

  // Bar destinations are placed only within the bar.
  File make_in_menu{1, {item("files")}, {Node{"", "group:make", "Make", "", {item("canvases")}}}, {}, {}};
  View m = Resolve(&make_in_menu, cat);
  EXPECT_NE(shape(m.Bar).find("type:article"), std::string::npos);
  EXPECT_EQ(shape(m.Menu).find("group:make[canvases]"), 0u);

  // Hidden suppresses only the automatic placement; unknown ids stay in Layout.
  File hides{1, {item("gone")}, {}, {"trash", "nope"}, {}};
  View h = Resolve(&hides, cat);
  EXPECT_EQ(shape(h.Menu).find("trash"), std::string::npos);
  ASSERT_EQ(h.Hidden.size(), 1u);
  EXPECT_EQ(h.Hidden[0].ID, "trash");
  EXPECT_EQ(shape(h.Bar).find("gone"), std::string::npos);
  EXPECT_EQ(h.Layout.Bar[0].ID, "gone");
  File hides_and_lists{1, {}, {item("trash")}, {"trash"}, {}};
  EXPECT_EQ(shape(Resolve(&hides_and_lists, cat).Menu).find("trash"), 0u);
}

TEST(MenusCatalog, MenuPathPlacement) {
  std::vector<Node> menu = {Node{"", "group:a", "A", "", {Node{"", "group:b", "B", "", {}}}},
                            Node{"", "group:c", "C", "", {}}};
  EXPECT_TRUE(placeExtraAtPath(menu, {"group:a", "group:b"}, "x"));
  EXPECT_EQ(menu[0].Items[0].Items, std::vector<Node>{item("x")});
  EXPECT_TRUE(placeExtraAtPath(menu, {"group:b"}, "y"));
  EXPECT_EQ(menu[0].Items[0].Items.size(), 2u);
  EXPECT_FALSE(placeExtraAtPath(menu, {"group:c", "group:b"}, "z"));
  EXPECT_FALSE(placeExtraAtPath(menu, {}, "z"));

  auto cat = Catalog(nullptr, {}, true);
  cat.push_back(Item{"plugin:p:panel", "P", "/p", "menu", {"group:missing"}});
  cat.push_back(Item{"plugin:q:panel", "Q", "/q", "menu", {"group:maintain"}});
  View v = Resolve(nullptr, cat);
  EXPECT_NE(shape(v.Menu).find("group:maintain[scan trash plugin:q:panel]"), std::string::npos);
  EXPECT_NE(shape(v.Menu).find("extensions plugin:p:panel]"), std::string::npos);
}

}  // namespace
}  // namespace zar::menus
