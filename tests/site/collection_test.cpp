#include "site/collection.h"

#include <gtest/gtest.h>

#include "siteproject.h"

namespace zar::site {
namespace {

using testing::SiteProject;

CollectDoc doc(std::string path, std::string title, std::string published, std::vector<std::string> tags = {}) {
  CollectDoc d;
  d.Path = std::move(path);
  d.Title = std::move(title);
  d.Values["published"] = json::Value(std::move(published));
  if (!tags.empty()) {
    json::Value::Array list;
    for (std::string& t : tags) list.emplace_back(std::move(t));
    d.Values["tags"] = json::Value(std::move(list));
  }
  return d;
}

// Compiles the collection node over docs (no hook when docs is null) into <project>/out.
struct run {
  SiteProject project;
  std::unique_ptr<catalog> cat;
  Result<collectionPages> got = Fail("not run");
  ChromeMap chromes;
  NodeTable nodes;

  run(files::SiteTreeNode coll, const std::vector<CollectDoc>* docs, std::string root_id = "home") {
    CompileOpts opts;
    if (docs) {
      std::vector<CollectDoc> copy = *docs;
      opts.ListDocs = [copy](const CollectQuery&) -> Result<std::vector<CollectDoc>> { return copy; };
    }
    auto opened = openCatalogWrite(out());
    EXPECT_TRUE(opened.has_value());
    if (!opened) return;
    cat = std::move(*opened);
    nodes = nodeTable({coll});
    pageJob tree;
    tree.rootID = std::move(root_id);
    tree.node = std::move(coll);
    tree.chromes = &chromes;
    tree.opts = &opts;
    tree.nodes = &nodes;
    got = compileCollection(project.Root(), out(), "out", "t.sitetree", *cat, tree);
  }
  std::string out() const { return project.Path("out"); }
  std::string read(std::string_view rel) const { return project.Read("out/" + std::string(rel)); }
};

files::SiteTreeNode blog(std::vector<std::string> facets = {}) {
  files::SiteTreeNode n;
  n.ID = "blog";
  n.Type = "collection";
  n.Title = "Blog";
  n.Collect.emplace();
  n.Collect->Facets = std::move(facets);
  return n;
}

TEST(Collection, WithoutHookOnlyTheListing) {
  run r(blog(), nullptr);
  ASSERT_TRUE(r.got.has_value()) << r.got.error().Message();
  ASSERT_EQ(r.got->pages.size(), 1u);
  EXPECT_EQ(r.got->pages[0].Kind, "listing");
  EXPECT_EQ(r.got->pages[0].Path, "out/blog/index.html");
  EXPECT_EQ(r.got->items, 0);
  EXPECT_EQ(r.got->warnings, std::vector<std::string>{"t.sitetree: collection blog has no document list"});
  EXPECT_NE(r.read("blog/index.html").find("<main data-slot=\"body\"><ul class=\"zar-listing\"></ul></main>"),
            std::string::npos);
  auto row = r.cat->byPath("/blog/");
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->Menu);
  EXPECT_EQ(row->Collection, "blog");
}

TEST(Collection, BadNamesSharedStemsAndFacetMembers) {
  std::vector<CollectDoc> docs{doc("@home/?!.article", "Bad", "2024-12-01", {"travel"}),
                               doc("@home/a/post.article", "A post", "2024-06-01", {"travel"}),
                               doc("@home/b/post.article", "", "2023-01-01", {"travel", "food", "!!!"})};
  run r(blog({"tags"}), &docs);
  ASSERT_TRUE(r.got.has_value()) << r.got.error().Message();
  EXPECT_EQ(r.got->items, 3);
  EXPECT_EQ(r.got->warnings.front(), "t.sitetree: skip @home/?!.article (bad name)");
  std::vector<std::string> ids;
  for (const Page& p : r.got->pages) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"blog", "blog/post", "blog/post-2", "blog/tags/travel", "blog/tags/food"}));

  // A skipped document still holds its listing position.
  auto first = r.cat->byPath("/blog/post/");
  auto second = r.cat->byPath("/blog/post-2/");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->Ord, 2);
  EXPECT_EQ(second->Ord, 3);
  EXPECT_EQ(second->Title, "post-2");
  EXPECT_EQ(second->Source, "@home/b/post.article");
  auto facets = r.cat->pageFacets("blog/post-2");
  ASSERT_TRUE(facets.has_value());
  bool unsafe_kept = std::any_of(facets->begin(), facets->end(),
                                 [](const CatalogFacet& f) { return f.Key == "tags" && f.Value == "!!!"; });
  EXPECT_TRUE(unsafe_kept);

  std::string travel = r.read("blog/tags/travel/index.html");
  EXPECT_NE(travel.find("<ul class=\"zar-listing\"><li><a href=\"../../post/index.html\">A post</a></li>"
                        "<li><a href=\"../../post-2/index.html\">post-2</a></li></ul>"),
            std::string::npos)
      << travel;
  EXPECT_EQ(travel.find("Bad"), std::string::npos);
  auto frag = readFragment(r.out(), fragmentRel("blog/tags/travel"));
  ASSERT_TRUE(frag.has_value());
  EXPECT_NE(frag->Slots->at("body").find("href=\"/blog/post/\""), std::string::npos);
  auto facet_row = r.cat->byPath("/blog/tags/travel/");
  ASSERT_TRUE(facet_row.has_value());
  EXPECT_FALSE(facet_row->Menu);
  EXPECT_EQ(facet_row->Kind, "facet");
  EXPECT_EQ(r.read("blog/index.html").find("!!!"), std::string::npos);
}

TEST(Collection, HostileNamesStayInsideTheExport) {
  std::vector<CollectDoc> docs{doc("@home/.?..article", "Dots", "2024-01-01", {"a"}),
                               doc("@home/ok.article", "Ok", "2024-01-02", {".?."})};
  docs[0].Values["../../x"] = json::Value("v");
  docs[1].Values["../../x"] = json::Value("v");
  run r(blog({"../../x", "tags"}), &docs);
  ASSERT_TRUE(r.got.has_value()) << r.got.error().Message();
  std::vector<std::string> ids;
  for (const Page& p : r.got->pages) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"blog", "blog/ok", "blog/--x/v"}));
  EXPECT_EQ(r.got->warnings.front(), "t.sitetree: skip @home/.?..article (bad name)");
  EXPECT_TRUE(base::Exists(r.out() + "/blog/--x/v/index.html"));
  EXPECT_FALSE(r.project.Exists("x"));
  EXPECT_FALSE(r.project.Exists("index.html"));
  EXPECT_FALSE(base::Exists(r.out() + "/index.html"));
  EXPECT_NE(r.read("blog/index.html").find("href=\"--x/v/index.html\""), std::string::npos);
}

TEST(Collection, SiblingsFollowTheNavSettings) {
  std::vector<CollectDoc> docs{doc("@home/a.article", "A", "2024-03"), doc("@home/b.article", "B", "2024-02"),
                               doc("@home/c.article", "C", "2024-01")};
  files::SiteTreeNode n = blog();
  n.Collect->Nav = files::SiteTreeNav{false, std::nullopt, {}};
  run r(n, &docs);
  ASSERT_TRUE(r.got.has_value()) << r.got.error().Message();
  auto a = readFragment(r.out(), fragmentRel("blog/a"));
  auto c = readFragment(r.out(), fragmentRel("blog/c"));
  ASSERT_TRUE(a.has_value() && c.has_value());
  ASSERT_TRUE(a->Siblings.has_value());
  EXPECT_FALSE(a->Siblings->Prev.has_value());
  EXPECT_EQ(a->Siblings->Next->Href, "b/index.html");
  EXPECT_FALSE(c->Siblings.has_value());
  EXPECT_EQ(r.read("blog/c/index.html").find("zar-siblings"), std::string::npos);
  EXPECT_EQ(r.read("blog/b/index.html").find("zar-prev"), std::string::npos);
}

TEST(Collection, SiblingBlockPlacement) {
  SiteProject p;
  std::string out = p.Path("out");
  std::vector<listingLink> links{
      {"A", "a/index.html", "/c/a/"}, {"B", "b/index.html", "/c/b/"}, {"C", "c/index.html", "/c/c/"}};
  std::vector<std::string> ids{"c/a", "c/b", "c/c"};
  for (const std::string& id : ids) ASSERT_TRUE(writeFragment(out, id, id, "item", "", {}, {}, nullptr));
  p.Write("out/c/a/index.html", "<body>no main</body>");
  p.Write("out/c/b/index.html", "<main><nav class=\"zar-siblings\">mine</nav></main>");
  // c/c has no page file: its fragment still gets the links.
  ASSERT_TRUE(applyCollectionSiblings(out, "home", links, ids, true, true));
  EXPECT_EQ(p.Read("out/c/a/index.html"),
            "<body>no main<nav class=\"zar-siblings\"><a class=\"zar-next\" rel=\"next\" href=\"/c/b/\">B</a></nav>"
            "</body>");
  EXPECT_EQ(p.Read("out/c/b/index.html"), "<main><nav class=\"zar-siblings\">mine</nav></main>");
  auto b = readFragment(out, fragmentRel("c/b"));
  auto c = readFragment(out, fragmentRel("c/c"));
  ASSERT_TRUE(b && c);
  EXPECT_EQ(b->Siblings->Prev->Abs, "/c/a/");
  EXPECT_EQ(c->Siblings->Prev->Abs, "/c/b/");
  EXPECT_FALSE(c->Siblings->Next.has_value());
}

TEST(Collection, RootCollectionListsFromTheSiteIndex) {
  std::vector<CollectDoc> docs{doc("@home/x.article", "X", "2024-01-01")};
  run r(blog({"published"}), &docs, "blog");
  ASSERT_TRUE(r.got.has_value()) << r.got.error().Message();
  EXPECT_EQ(r.got->pages[0].Path, "out/index.html");
  std::string index = r.read("index.html");
  EXPECT_NE(index.find("<a href=\"blog/published/2024/index.html\">2024</a>"), std::string::npos) << index;
  EXPECT_NE(index.find("<li><a href=\"blog/x/index.html\">X</a></li>"), std::string::npos);
  EXPECT_TRUE(base::Exists(r.out() + "/blog/x/index.html"));
  auto row = r.cat->byPath("/");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->ID, "blog");
}

}  // namespace
}  // namespace zar::site
