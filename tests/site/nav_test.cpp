#include "site/nav.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "../support/tempdir.h"

namespace zar::site {
namespace {

files::SiteTreeNode node(std::string id, std::string type, std::string parent, std::string title = "") {
  files::SiteTreeNode n;
  n.ID = std::move(id);
  n.Type = std::move(type);
  n.Parent = std::move(parent);
  n.Title = std::move(title);
  return n;
}

files::SiteTreeNode gated(std::string id, std::string parent, std::string file) {
  files::SiteTreeNode n = node(std::move(id), "gate", std::move(parent));
  n.When = files::SiteTreeWhen{std::move(file), {}};
  return n;
}

// home
//   about ("menu": false)  -> team
//   members (gate on "members.flag") -> lounge
//   open (gate without condition) -> news
//   drafts ("public": false) -> draft-one
//   blog (collection, " page "-typed child post)
//   widget (unknown type) -> inner
std::vector<files::SiteTreeNode> sampleTree() {
  std::vector<files::SiteTreeNode> nodes;
  nodes.push_back(node("home", "page", "", "Home"));
  files::SiteTreeNode about = node("about", "page", "home", "About");
  about.MenuOff.set = true;
  nodes.push_back(about);
  nodes.push_back(node("team", "page", "about", "Team"));
  nodes.push_back(gated("members", "home", "members.flag"));
  nodes.push_back(node("lounge", "page", "members", "Lounge"));
  nodes.push_back(node("open", "gate", "home"));
  nodes.push_back(node("news", "page", "open"));
  files::SiteTreeNode drafts = node("drafts", "page", "home", "Drafts");
  drafts.Private.set = true;
  nodes.push_back(drafts);
  nodes.push_back(node("draft-one", "page", "drafts", "Draft one"));
  nodes.push_back(node("blog", "collection", "home", "Blog"));
  nodes.push_back(node("post", " page ", "blog", "Post"));
  nodes.push_back(node("widget", "Widget", "home", "Widget"));
  nodes.push_back(node("inner", "page", "widget", "Inner"));
  return nodes;
}

std::vector<std::string> titles(const std::vector<navNode>& nav) {
  std::vector<std::string> out;
  for (const navNode& n : nav) out.push_back(n.Title);
  return out;
}

TEST(NavPages, GatesPrivacyAndMenuSwitchShapeTheMenu) {
  zar::testing::TempDir dir;
  auto nodes = sampleTree();
  NodeTable table = nodeTable(nodes);
  // Titles fall back to ids; a node off the menu keeps its children in it.
  EXPECT_EQ(titles(navPages(dir.Path(), "home", nodes, table)),
            (std::vector<std::string>{"Home", "Team", "news", "Blog", "Post", "Inner"}));

  dir.Write("members.flag", "");
  EXPECT_EQ(titles(navPages(dir.Path(), "home", nodes, table)),
            (std::vector<std::string>{"Home", "Team", "Lounge", "news", "Blog", "Post", "Inner"}));
}

TEST(NavPages, MenuFollowsTheNodeListNotTheTitles) {
  zar::testing::TempDir dir;
  std::vector<files::SiteTreeNode> nodes{node("r", "page", "", "Root"), node("z", "page", "r", "Zebra"),
                                         node("a", "page", "r", "Aardvark")};
  EXPECT_EQ(titles(navPages(dir.Path(), "r", nodes, nodeTable(nodes))),
            (std::vector<std::string>{"Root", "Zebra", "Aardvark"}));
}

TEST(Gates, ClosedGateAndPrivatePage) {
  zar::testing::TempDir dir;
  auto nodes = sampleTree();
  NodeTable table = nodeTable(nodes);
  EXPECT_EQ(closedGate(dir.Path(), table, "lounge"), "members");
  EXPECT_EQ(closedGate(dir.Path(), table, "members"), std::nullopt);  // a gate never reports itself
  EXPECT_EQ(closedGate(dir.Path(), table, "news"), std::nullopt);
  EXPECT_EQ(closedGate(dir.Path(), table, "nobody"), std::nullopt);
  EXPECT_EQ(privatePage(table, "draft-one"), "drafts");
  EXPECT_EQ(privatePage(table, "drafts"), "drafts");
  EXPECT_EQ(privatePage(table, "team"), std::nullopt);

  // A collection marked not public hides itself and what hangs below it; a gate's
  // flag means nothing.
  files::SiteTreeNode hidden = node("hidden", "collection", "home");
  hidden.Private.set = true;
  nodes.push_back(hidden);
  nodes.push_back(node("item", "page", "hidden"));
  files::SiteTreeNode private_gate = node("door", "gate", "home");
  private_gate.Private.set = true;
  nodes.push_back(private_gate);
  nodes.push_back(node("hall", "page", "door"));
  table = nodeTable(nodes);
  EXPECT_EQ(privatePage(table, "hidden"), "hidden");
  EXPECT_EQ(privatePage(table, "item"), "hidden");
  EXPECT_EQ(privatePage(table, "hall"), std::nullopt);
  EXPECT_EQ(titles(navPages(dir.Path(), "home", nodes, table)).size(), 7u);
}

TEST(Gates, ConditionFiles) {
  zar::testing::TempDir dir;
  dir.Write("flags/on", "");
  ASSERT_TRUE(base::MkdirAll(dir / "flags/dir"));
  zar::testing::TempDir outside;
  outside.Write("flag", "");
  struct Case {
    const char* file;
    bool open;
  } cases[] = {
      {"", true},
      {"   ", true},
      {"flags/on", true},
      {"flags\\on", true},
      {"flags/dir", true},
      {"flags/off", false},
      // Written by the stored-path migration: the home volume path of flags/on.
      {"@home/flags/on", true},
      {"@home/flags/off", false},
  };
  for (const Case& c : cases) {
    files::SiteTreeWhen when{c.file, {}};
    EXPECT_EQ(whenOpen(dir.Path(), &when), c.open) << c.file;
  }
  EXPECT_TRUE(whenOpen(dir.Path(), nullptr));
  std::string climbing = "../" + base::Base(outside.Path()) + "/flag";
  files::SiteTreeWhen out{climbing, {}};
  EXPECT_FALSE(whenOpen(dir.Path(), &out));
}

TEST(Gates, HomeVolumeConditionOpensTheGate) {
  zar::testing::TempDir dir;
  dir.Write("members.flag", "");
  auto nodes = sampleTree();
  nodes[3].When->File = "@home/members.flag";
  NodeTable table = nodeTable(nodes);
  EXPECT_EQ(closedGate(dir.Path(), table, "lounge"), std::nullopt);
  auto menu = titles(navPages(dir.Path(), "home", nodes, table));
  EXPECT_NE(std::find(menu.begin(), menu.end(), "Lounge"), menu.end());
}

TEST(MenuHref, RelativeLinksBetweenPageFiles) {
  struct Case {
    const char* from;
    const char* to;
    const char* want;
  } cases[] = {
      {"home", "about", "about/index.html"},     {"about", "home", "../index.html"},
      {"about", "blog", "../blog/index.html"},   {"about", "about", "index.html"},
      {"blog/first-post", "about", "../../about/index.html"},
      {"home", "home", "index.html"},
  };
  for (const Case& c : cases) EXPECT_EQ(menuHref(c.from, c.to, "home"), c.want) << c.from << " -> " << c.to;
}

TEST(MenuItems, CurrentEntryAndRootLinks) {
  std::vector<navNode> nav{{"home", "Home"}, {"about", "About"}, {"blog", "Blog"}};
  auto root = menuItems("home", "home", nav);
  ASSERT_EQ(root.size(), 3u);
  for (const menuItem& m : root) EXPECT_EQ(m.Href.find("../"), std::string::npos) << m.Href;
  EXPECT_TRUE(root[0].Current);
  EXPECT_FALSE(root[1].Current);
  auto about = menuItems("about", "home", nav);
  EXPECT_EQ(about[0].Href, "../index.html");
  EXPECT_TRUE(about[1].Current);
  EXPECT_EQ(about[1].Href, "index.html");
}

}  // namespace
}  // namespace zar::site
