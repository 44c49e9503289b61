#include "site/compile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "base/context.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "site/bundle.h"
#include "site/catalog.h"
#include "site/folders.h"
#include "siteproject.h"

namespace zar::site {
namespace {

using testing::SiteProject;

std::string message(const Error& e) { return e.Message(); }

// Entries of folder whose name holds part ("" when the folder cannot be read).
std::vector<std::string> entriesWith(const std::string& folder, std::string_view part) {
  std::vector<std::string> out;
  auto names = base::ReadDirNames(folder);
  if (!names) return out;
  for (const std::string& n : *names) {
    if (n.find(part) != std::string::npos) out.push_back(n);
  }
  return out;
}

std::vector<std::string> pageIDs(const std::vector<Page>& pages) {
  std::vector<std::string> out;
  for (const Page& p : pages) out.push_back(p.ID);
  return out;
}

// Every file of an export but its catalogue database (whose pages are not byte-stable),
// by path below the folder, with its bytes.
std::map<std::string, std::string> exportFiles(const std::string& folder) {
  std::map<std::string, std::string> out;
  base::Walk(folder, [&](const std::string& abs, const base::DirEntry& e, const Error*) {
    if (e.IsDir()) return base::WalkAction::Continue;
    std::string rel = abs.substr(folder.size() + 1);
    if (rel.find("catalog.sqlite") == std::string::npos) out[rel] = zar::testing::ReadFile(abs);
    return base::WalkAction::Continue;
  });
  return out;
}

std::string fingerprint(const std::map<std::string, std::string>& files) {
  std::string all;
  for (const auto& [rel, data] : files) all += rel + '\0' + base::Sha256Hex(data) + '\n';
  return base::Sha256Hex(all);
}

uint64_t inodeOf(const std::string& abs) {
  struct stat st {};
  return ::stat(abs.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

TEST(SiteCompile, RootPageWritesPageBundleSitemapAndStamp) {
  SiteProject p;
  p.Write("welcome.md", "# Hello & welcome\n");
  p.Write(
      "site.sitetree",
      R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home","slots":{"body":{"file":"welcome.md"}}}]})");
  auto res = Compile(p.Root(), p.Options());
  ASSERT_TRUE(res.has_value()) << message(res.error());
  EXPECT_EQ(res->Out, "site");
  EXPECT_EQ(res->Trees, std::vector<std::string>{"site.sitetree"});
  EXPECT_TRUE(res->Bundle);
  EXPECT_TRUE(res->Inputs.empty());  // only stamps carry inputs
  ASSERT_EQ(res->Pages.size(), 1u);
  EXPECT_EQ(res->Pages[0].Path, "site/index.html");
  EXPECT_EQ(res->Pages[0].Kind, "page");

  std::string page = p.Read("site/index.html");
  EXPECT_NE(page.find("<title>Home</title>"), std::string::npos);
  EXPECT_NE(page.find("href=\"assets/default.css\""), std::string::npos);
  EXPECT_NE(page.find("<main data-slot=\"body\"><h1>Hello &amp; welcome</h1>"), std::string::npos) << page;
  EXPECT_EQ(p.Read("site/assets/default.css"), p.Read("_zar/layouts/default.css"));
  EXPECT_EQ(p.Read("site/sitemap.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n"
            "  <url><loc>/</loc></url>\n"
            "</urlset>\n");
  std::string chrome = p.Read("site/_bundle/chrome/default.html.html");
  EXPECT_NE(chrome.find("href=\"/assets/default.css\""), std::string::npos);
  EXPECT_NE(chrome.find("<title></title>"), std::string::npos);
  auto frag = readFragment(p.Path("site"), "_bundle/fragments/home.json");
  ASSERT_TRUE(frag.has_value()) << message(frag.error());
  EXPECT_EQ(frag->Chrome, "_bundle/chrome/default.html.html");
  EXPECT_EQ(frag->Kind, "page");
  ASSERT_TRUE(frag->Slots.has_value());
  EXPECT_NE(frag->Slots->at("body").find("<h1>"), std::string::npos);

  auto cat = openCatalogRead(p.Path("site"));
  ASSERT_TRUE(cat.has_value());
  auto row = (*cat)->byPath("/");
  ASSERT_TRUE(row.has_value()) << message(row.error());
  EXPECT_EQ(row->Title, "Home");
  EXPECT_TRUE(row->Menu);

  auto stamp = ReadStamp(p.Root(), "site");
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(pageIDs(stamp->Pages), std::vector<std::string>{"home"});
  std::vector<std::string> inputs;
  for (const Input& in : stamp->Inputs) inputs.push_back(in.Path);
  EXPECT_EQ(inputs, (std::vector<std::string>{"_zar/layouts/default.css", "_zar/layouts/default.html",
                                              "_zar/layouts/default.html.layout", "site.sitetree", "welcome.md"}));
  EXPECT_EQ(stamp->Inputs.back().Digest, base::Sha256Hex("# Hello & welcome\n"));
  EXPECT_TRUE(entriesWith(p.Root(), ".zar-").empty());
  EXPECT_FALSE(StaleWithResolve(p.Root(), "site.sitetree", nullptr));

  p.Write("welcome.md", "# Changed\n");
  EXPECT_TRUE(StaleWithResolve(p.Root(), "site.sitetree", nullptr));
}

TEST(SiteCompile, CollectionGivesItemsWithSiblingsAndFacetPages) {
  SiteProject p;
  p.Article("posts/first.article", "First", "2024-03-01");
  p.Article("posts/second.article", "Second", "2024-11-30");
  p.Article("posts/old.article", "Old", "2023-05-01");
  p.Write("site.sitetree", R"({"root":"home","nodes":[
    {"id":"home","type":"page","title":"Home"},
    {"id":"blog","type":"collection","parent":"home","title":"Blog","collect":{"facets":["published"]}}]})");
  auto res = Compile(p.Root(), p.Options());
  ASSERT_TRUE(res.has_value()) << message(res.error());
  EXPECT_EQ(res->Items, 3);
  EXPECT_EQ(res->Facets, std::vector<std::string>{"published"});
  // Newest first; the listing leads the collection's pages, plain pages come last.
  EXPECT_EQ(pageIDs(res->Pages), (std::vector<std::string>{"blog", "blog/second", "blog/first", "blog/old",
                                                           "blog/published/2024", "blog/published/2023", "home"}));

  std::string middle = p.Read("site/blog/first/index.html");
  size_t nav = middle.find("<nav class=\"zar-siblings\">");
  ASSERT_NE(nav, std::string::npos) << middle;
  EXPECT_LT(nav, middle.find("</main>"));
  EXPECT_NE(middle.find("href=\"/blog/second/\">Second</a>"), std::string::npos);
  EXPECT_NE(middle.find("href=\"/blog/old/\">Old</a>"), std::string::npos);
  EXPECT_NE(middle.find("<h1>First</h1>"), std::string::npos);
  EXPECT_NE(middle.find("href=\"../../assets/default.css\""), std::string::npos);
  auto frag = readFragment(p.Path("site"), fragmentRel("blog/first"));
  ASSERT_TRUE(frag.has_value() && frag->Siblings.has_value());
  EXPECT_EQ(frag->Siblings->Prev->Abs, "/blog/second/");
  EXPECT_EQ(frag->Siblings->Next->Abs, "/blog/old/");

  std::string year = p.Read("site/blog/published/2024/index.html");
  EXPECT_NE(year.find("<title>Blog \u00b7 2024</title>"), std::string::npos) << year;
  EXPECT_NE(year.find("<a href=\"../../second/index.html\">Second</a>"), std::string::npos) << year;
  EXPECT_NE(year.find("<a href=\"../../first/index.html\">First</a>"), std::string::npos);
  EXPECT_EQ(year.find("Old"), std::string::npos);
  auto year_frag = readFragment(p.Path("site"), fragmentRel("blog/published/2024"));
  ASSERT_TRUE(year_frag.has_value());
  EXPECT_NE(year_frag->Slots->at("body").find("href=\"/blog/second/\""), std::string::npos);

  std::string listing = p.Read("site/blog/index.html");
  EXPECT_NE(listing.find("<nav class=\"zar-facets\"><a href=\"published/2024/index.html\">2024</a>"), std::string::npos)
      << listing;
  EXPECT_NE(listing.find("<li><a href=\"second/index.html\">Second</a></li>"), std::string::npos);

  std::string sitemap = p.Read("site/sitemap.xml");
  EXPECT_NE(sitemap.find("<loc>/blog/old/</loc>"), std::string::npos);
  EXPECT_EQ(sitemap.find("published"), std::string::npos);

  auto cat = openCatalogRead(p.Path("site"));
  ASSERT_TRUE(cat.has_value());
  auto item = (*cat)->byPath("/blog/old/");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->Ord, 3);
  EXPECT_EQ(item->Published, "2023-05-01");
  EXPECT_EQ(item->Source, "@home/posts/old.article");
  EXPECT_FALSE(item->Menu);
  auto stamp = ReadStamp(p.Root(), "site");
  ASSERT_TRUE(stamp.has_value());
  bool type_store = std::any_of(stamp->Inputs.begin(), stamp->Inputs.end(),
                                [](const Input& in) { return in.Path == ".zevarizov/db/types.sqlite"; });
  bool listed = std::any_of(stamp->Inputs.begin(), stamp->Inputs.end(),
                            [](const Input& in) { return in.Path == "@home/posts/old.article"; });
  EXPECT_TRUE(type_store);
  EXPECT_TRUE(listed);
}

// A collection's pages are worked out ahead on threads and written in their turn: the
// progress counts every page once in order, each page's warnings come in listing order,
// and two items whose copied files take one name leave the later item's file, as one
// page after another would.
TEST(SiteCompile, PagesWorkedOutAheadComeOutInListingOrder) {
  SiteProject p;
  constexpr int kItems = 30;
  for (int i = 0; i < kItems; ++i) {
    std::string n = (i < 10 ? "p0" : "p") + std::to_string(i);
    std::string day = std::to_string(31 - i);
    // Newest first: p00 leads the listing.
    p.Article("posts/" + n + ".article", "Post " + n, "2024-01-" + std::string(day.size() < 2 ? "0" : "") + day,
              "See /api/v1/content/pics/" + n + "-none.png here.");
  }
  // Both copy to "blog-a-b-x.png"; "a" is listed after "a-b".
  p.Article("posts/a-b.article", "AB", "2023-06-02", "Picture /api/v1/content/pics/x.png here.");
  p.Article("posts/a.article", "A", "2023-06-01", "Picture /api/v1/content/pics/b-x.png here.");
  p.Write("pics/x.png", "the picture of a-b");
  p.Write("pics/b-x.png", "the picture of a");
  p.Write("site.sitetree", R"({"root":"home","nodes":[
    {"id":"home","type":"page","title":"Home"},
    {"id":"blog","type":"collection","parent":"home","title":"Blog","collect":{"facets":["published"]}}]})");
  CompileOpts opts = p.Options();
  std::vector<int> counted;
  opts.OnProgress = [&](const Progress& pr) {
    if (pr.Phase == "compiling" && pr.Pages > 0 && (counted.empty() || counted.back() != pr.Pages)) {
      counted.push_back(pr.Pages);
    }
  };
  auto res = Compile(p.Root(), opts);
  ASSERT_TRUE(res.has_value()) << message(res.error());

  std::vector<std::string> warned;
  for (const Page& page : res->Pages) {
    if (page.Kind == "item" && page.ID != "blog/a" && page.ID != "blog/a-b") {
      warned.push_back(page.ID + ": missing pics/" + page.ID.substr(5) + "-none.png");
    }
  }
  ASSERT_EQ(warned.size(), static_cast<size_t>(kItems));
  EXPECT_EQ(warned.front(), "blog/p00: missing pics/p00-none.png");
  EXPECT_EQ(res->Warnings, warned);
  std::vector<int> every(res->Pages.size());
  for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<int>(i + 1);
  EXPECT_EQ(counted, every);
  EXPECT_EQ(p.Read("site/assets/blog-a-b-x.png"), "the picture of a");
}

TEST(SiteCompile, InputChangedDuringCompileKeepsThePreviousExport) {
  SiteProject p;
  p.Article("posts/a.article", "A", "2024-01-01");
  p.Write(
      "site.sitetree",
      R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home","slots":{"body":{"file":"posts/a.article"}}}]})");
  ASSERT_TRUE(Compile(p.Root(), p.Options()).has_value());
  std::string before = p.Read("site/index.html");

  CompileOpts opts = p.Options();
  auto render = opts.RenderDoc;
  std::string layout = p.Path("_zar/layouts/default.html.layout");
  opts.RenderDoc = [render, layout](std::string_view path) {
    std::string text = zar::testing::ReadFile(layout);
    zar::testing::WriteFile(layout, text + " ");
    return render(path);
  };
  p.Article("posts/a.article", "A changed", "2024-01-01");
  auto res = Compile(p.Root(), opts);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(message(res.error()), "A site input changed during compile. Compile the site again.");
  EXPECT_EQ(p.Read("site/index.html"), before);
  EXPECT_TRUE(entriesWith(p.Root(), ".zar-").empty());
}

TEST(SiteCompile, LayoutsSharingAFileNameKeepTheirOwnChrome) {
  SiteProject p;
  for (std::string_view dir : {"a", "b"}) {
    std::string d(dir);
    p.Write(d + "/page.html",
            "<html><head><title></title></head><body>" + d + "<main data-slot=\"body\"></main></body></html>");
    p.Write(d + "/site.layout",
            R"({"kind":"html","slots":[{"id":"body","type":"text"}],"assets":[{"role":"template","file":")" + d +
                "/page.html\"}]}");
  }
  p.Write("site.sitetree", R"({"root":"home","nodes":[
    {"id":"home","type":"page","title":"Home","layout":{"file":"a/site.layout"}},
    {"id":"other","type":"page","parent":"home","title":"Other","layout":{"file":"b/site.layout"}},
    {"id":"third","type":"page","parent":"home","title":"Third","layout":{"file":"b/site.layout"}}]})");
  auto res = Compile(p.Root(), p.Options());
  ASSERT_TRUE(res.has_value()) << message(res.error());
  auto home = readFragment(p.Path("site"), fragmentRel("home"));
  auto other = readFragment(p.Path("site"), fragmentRel("other"));
  auto third = readFragment(p.Path("site"), fragmentRel("third"));
  ASSERT_TRUE(home && other && third);
  EXPECT_EQ(home->Chrome, "_bundle/chrome/site.html");
  EXPECT_EQ(other->Chrome, "_bundle/chrome/site-2.html");
  EXPECT_EQ(third->Chrome, other->Chrome);
  EXPECT_NE(p.Read("site/" + home->Chrome).find("<body>a<main"), std::string::npos);
  EXPECT_NE(p.Read("site/" + other->Chrome).find("<body>b<main"), std::string::npos);
}

TEST(SiteCompile, PrivateCollectionIsNotPublished) {
  SiteProject p;
  p.Article("posts/a.article", "A", "2024-01-01");
  p.Write("site.sitetree", R"({"root":"home","nodes":[
    {"id":"home","type":"page","title":"Home"},
    {"id":"drafts","type":"collection","parent":"home","title":"Drafts","public":false}]})");
  auto res = Compile(p.Root(), p.Options());
  ASSERT_TRUE(res.has_value()) << message(res.error());
  EXPECT_EQ(pageIDs(res->Pages), std::vector<std::string>{"home"});
  EXPECT_EQ(res->Warnings, std::vector<std::string>{"site.sitetree: skip node drafts (not public drafts)"});
  EXPECT_FALSE(p.Exists("site/drafts"));
  EXPECT_FALSE(p.Exists("site/_bundle/fragments/drafts"));
  EXPECT_EQ(p.Read("site/index.html").find("Drafts"), std::string::npos);
}

TEST(SiteCompile, RefusalsBeforeAnythingIsWritten) {
  SiteProject p;
  SiteProject empty;
  p.Write("a.sitetree", R"({"root":"home","out":"site","nodes":[{"id":"home","type":"page","title":"A"}]})");
  p.Write("site.sitetree", R"({"root":"home","nodes":[{"id":"home","type":"page","title":"S"}]})");
  struct Case {
    const SiteProject* project;
    std::string tree;
    std::string out;
    std::string want;
  } cases[] = {
      {&p, "", "site", "site: out requires a tree"},
      {&p, "", "", "site: a.sitetree and site.sitetree both write site"},
      {&p, "a.txt", "", "not a site tree"},
      {&empty, "", "", "site: no .sitetree files"},
  };
  for (const Case& c : cases) {
    CompileOpts opts = c.project->Options();
    opts.Tree = c.tree;
    opts.Out = c.out;
    auto res = Compile(c.project->Root(), opts);
    ASSERT_FALSE(res.has_value()) << c.want;
    EXPECT_EQ(message(res.error()), c.want);
  }
  EXPECT_FALSE(p.Exists("site"));
  EXPECT_TRUE(entriesWith(p.Root(), ".zar-").empty());
}

// The caller hears that documents will be listed exactly when the tree's compile lists
// them: a collection behind a closed gate or a private page is never listed, nor one in
// a tree that a bad node id fails first.
TEST(SiteCompile, WillListDocsOnlyForATreeThatLists) {
  struct tc {
    const char* nodes;
    bool lists;
  };
  const tc cases[] = {
      {R"({"id":"home","type":"page","title":"T"},{"id":"blog","type":"collection","parent":"home"})", true},
      {R"({"id":"home","type":"page","title":"T"},{"id":"about","type":"page","title":"T","parent":"home"})", false},
      {R"({"id":"home","type":"page","title":"T"},{"id":"members","type":"gate","parent":"home","when":{"file":"flags/members"}},
          {"id":"blog","type":"collection","parent":"members"})",
       false},
      {R"({"id":"home","type":"page","title":"T"},{"id":"drafts","type":"page","title":"T","parent":"home","public":false},
          {"id":"blog","type":"collection","parent":"drafts"})",
       false},
      {R"({"id":"home","type":"page","title":"T"},{"id":"blog","type":"collection","parent":"home"},
          {"id":"a..b","type":"page","title":"T","parent":"home"})",
       false},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.nodes);
    SiteProject p;
    p.Write("site.sitetree", std::string(R"({"root":"home","nodes":[)") + c.nodes + "]}");
    CompileOpts opts = p.Options();
    int told = 0;
    int listed = 0;
    opts.WillListDocs = [&] { ++told; };
    opts.ListDocs = [&](const CollectQuery&) -> Result<std::vector<CollectDoc>> {
      EXPECT_EQ(told, 1);
      ++listed;
      return std::vector<CollectDoc>{};
    };
    auto res = Compile(p.Root(), opts);
    if (c.lists) {
      EXPECT_TRUE(res.has_value()) << message(res.error());
    }
    EXPECT_EQ(told, c.lists ? 1 : 0);
    EXPECT_EQ(listed, c.lists ? 1 : 0);
  }
}

// The listed documents are digested beside the pages made from them: a document that
// cannot be digested still fails its collection with its own error, before anything
// its pages met, and nothing is published.
TEST(SiteCompile, AListedDocumentThatCannotBeDigestedFailsItsCollection) {
  SiteProject p;
  p.Write("site.sitetree", R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home"},
    {"id":"blog","type":"collection","parent":"home","title":"Blog"}]})");
  p.Write("posts/a.md", "# A\n");
  ASSERT_TRUE(base::MkdirAll(p.Path("posts/folder.md")));
  CompileOpts opts = p.Options();
  opts.ListDocs = [](const CollectQuery&) -> Result<std::vector<CollectDoc>> {
    CollectDoc a;
    a.Path = "posts/a.md";
    a.Title = "A";
    CollectDoc folder;
    folder.Path = "posts/folder.md";
    folder.Title = "Folder";
    return std::vector<CollectDoc>{a, folder};
  };
  auto res = Compile(p.Root(), opts);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(message(res.error()), "site.sitetree node blog: site input posts/folder.md: not a regular file");
  EXPECT_FALSE(p.Exists("site"));
}

TEST(SiteCompile, GatesNodeTypesAndBadIDs) {
  SiteProject p;
  p.Write("site.sitetree", R"({"root":"home","nodes":[
    {"id":"home","type":"page","title":"Home"},
    {"id":"members","type":"gate","parent":"home","when":{"file":"flags/members"}},
    {"id":"lounge","type":"page","parent":"members","title":"Lounge"},
    {"id":"spaced","type":" page ","parent":"home"},
    {"id":"odd","type":"Page","parent":"home"}]})");
  auto res = Compile(p.Root(), p.Options());
  ASSERT_TRUE(res.has_value()) << message(res.error());
  EXPECT_EQ(pageIDs(res->Pages), (std::vector<std::string>{"home", "spaced"}));
  EXPECT_EQ(res->Warnings, (std::vector<std::string>{"site.sitetree: gate members closed (missing flags/members)",
                                                     "site.sitetree: skip node lounge (gate members)",
                                                     "site.sitetree: skip node odd type Page"}));
  auto stamp = ReadStamp(p.Root(), "site");
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->Warnings, res->Warnings);

  p.Write("flags/members", "");
  res = Compile(p.Root(), p.Options());
  ASSERT_TRUE(res.has_value()) << message(res.error());
  EXPECT_EQ(pageIDs(res->Pages), (std::vector<std::string>{"home", "lounge", "spaced"}));
  EXPECT_TRUE(p.Exists("site/lounge/index.html"));
  EXPECT_FALSE(p.Exists("site/members"));

  p.Write("site.sitetree", R"({"root":"home","nodes":[
    {"id":"home","type":"page","title":"Home"},{"id":"a..b","type":"page","parent":"home","title":"X"}]})");
  res = Compile(p.Root(), p.Options());
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(message(res.error()), "site.sitetree node a..b: site: bad node id \"a..b\"");
  EXPECT_TRUE(p.Exists("site/lounge/index.html"));  // the previous export stays
}

TEST(SiteCompile, TreeSearchSkipsExportsAndIgnoredFolders) {
  SiteProject p;
  p.Write("site.sitetree", R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home"}]})");
  ASSERT_TRUE(Compile(p.Root(), p.Options()).has_value());
  p.Write("site/inner.sitetree", "{}");
  p.Write("node_modules/pkg/x.sitetree", "{}");
  p.Write("docs/sub/z.SiteTree", "{}");
  auto trees = listTrees(p.Root(), "");
  ASSERT_TRUE(trees.has_value());
  EXPECT_EQ(*trees, (std::vector<std::string>{"docs/sub/z.SiteTree", "site.sitetree"}));
  auto named = listTrees(p.Root(), "./docs\\x.sitetree");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(*named, std::vector<std::string>{"docs/x.sitetree"});
}

TEST(SiteCompile, ProgressCountsTreesAndPages) {
  SiteProject p;
  p.Write("a.sitetree", R"({"root":"h","nodes":[{"id":"h","type":"page","title":"H"},
    {"id":"x","type":"page","parent":"h","title":"X"}]})");
  p.Write("b.sitetree", R"({"root":"h","nodes":[{"id":"h","type":"page","title":"H","public":false}]})");
  p.Write("c.sitetree", R"({"root":"h","nodes":[{"id":"h","type":"page","title":"H"},
    {"id":"p1","type":"page","parent":"h","title":"1"},{"id":"p2","type":"page","parent":"h","title":"2"},
    {"id":"p3","type":"page","parent":"h","title":"3"},{"id":"p4","type":"page","parent":"h","title":"4"}]})");
  std::vector<std::string> seen;
  CompileOpts opts = p.Options();
  opts.OnProgress = [&](const Progress& pr) {
    seen.push_back(pr.Phase + " " + std::to_string(pr.Completed) + "/" + std::to_string(pr.Total) + " " +
                   std::to_string(pr.Pages));
  };
  auto res = Compile(p.Root(), opts);
  ASSERT_TRUE(res.has_value()) << message(res.error());
  EXPECT_EQ(res->Out, "");
  EXPECT_EQ(res->Pages.size(), 7u);
  std::vector<std::string> first(seen.begin(), seen.begin() + 6);
  EXPECT_EQ(first, (std::vector<std::string>{"preparing 0/3 0", "compiling 0/3 0", "compiling 0/3 1", "compiling 0/3 2",
                                             "publishing 0/3 2", "compiling 1/3 2"}));
  EXPECT_EQ(seen.back(), "compiling 3/3 7");
}

TEST(SiteCompile, ReplacedExportIsGoneWhenTheRunEnds) {
  SiteProject p;
  p.Write("site.sitetree", R"({"root":"home","nodes":[{"id":"home","type":"page","title":"One"}]})");
  ASSERT_TRUE(Compile(p.Root(), p.Options()).has_value());
  p.Write("site.sitetree", R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Two"}]})");
  {
    CompileRun run = compileTrees(p.Root(), p.Options());
    ASSERT_TRUE(run.status) << message(run.status.error());
    // Published before the old export has finished going away.
    EXPECT_NE(p.Read("site/index.html").find("<title>Two</title>"), std::string::npos);
  }
  EXPECT_TRUE(entriesWith(p.Root(), ".zar-").empty());
}

TEST(SiteCompile, CancelAfterTheFirstTreeKeepsItPublished) {
  SiteProject p;
  p.Write("a.sitetree", R"({"root":"h","nodes":[{"id":"h","type":"page","title":"A"}]})");
  p.Write("b.sitetree", R"({"root":"h","nodes":[{"id":"h","type":"page","title":"B"}]})");
  base::CancelableContext ctx = base::WithCancel(base::Context::Background());
  CompileOpts opts = p.Options();
  opts.Context = ctx.ctx;
  opts.OnProgress = [&](const Progress& pr) {
    if (pr.Phase == "compiling" && pr.Completed == 1) ctx.cancel();
  };
  auto res = Compile(p.Root(), opts);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(message(res.error()), "context canceled");
  EXPECT_TRUE(p.Exists("a/index.html"));
  EXPECT_FALSE(p.Exists("b"));
}

TEST(SiteCompile, StalenessLooksAtTheTreesOwnFolder) {
  SiteProject p;
  p.Write(
      "site.sitetree",
      R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home","slots":{"body":{"file":"later.md"}}}]})");
  CompileOpts opts = p.Options();
  opts.Tree = "site.sitetree";
  opts.Out = "elsewhere";
  auto res = Compile(p.Root(), opts);
  ASSERT_TRUE(res.has_value()) << message(res.error());
  EXPECT_EQ(res->Out, "elsewhere");
  EXPECT_TRUE(p.Exists("elsewhere/index.html"));
  EXPECT_TRUE(StaleWithResolve(p.Root(), "site.sitetree", opts.ResolvePath));

  ASSERT_TRUE(Compile(p.Root(), p.Options()).has_value());
  EXPECT_FALSE(StaleWithResolve(p.Root(), "site.sitetree", opts.ResolvePath));
  // A slot file that was missing counts as changed once it appears.
  p.Write("later.md", "now");
  EXPECT_TRUE(StaleWithResolve(p.Root(), "site.sitetree", opts.ResolvePath));
}

// A fixed fixture with every kind of page (a page with a Markdown body, a collection
// with items, siblings and facet pages, a plain page below it) compiles to the same
// bytes every time, whether the export is new or replaces an unchanged one. The
// fingerprint pins the output: a change meant to alter compiled pages updates it.
TEST(SiteCompile, UnchangedInputsGiveTheSameExportBytes) {
  SiteProject p;
  p.Write("welcome.md", "# Hello & welcome\n\nSome *text* with [a link](https://example.org/).\n");
  p.Article("posts/first.article", "First", "2024-03-01", "One.");
  p.Article("posts/second.article", "Second", "2024-11-30", "Two.");
  p.Article("posts/old.article", "Old", "2023-05-01", "Three.");
  p.Write("site.sitetree", R"({"root":"home","nodes":[
    {"id":"home","type":"page","title":"Home","slots":{"body":{"file":"welcome.md"}}},
    {"id":"blog","type":"collection","parent":"home","title":"Blog","collect":{"facets":["published"]}},
    {"id":"about","type":"page","parent":"home","title":"About"}]})");
  CompileOpts opts = p.Options();
  opts.Now = base::Time::FromUnixNano(int64_t{1700000000} * 1000000000);
  ASSERT_TRUE(Compile(p.Root(), opts).has_value());
  const auto first = exportFiles(p.Path("site"));
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(fingerprint(first), "65f7553d673799209c427062a18daeb50710bef4d8e0dd7fd32ff0180ce8929d");
  const uint64_t page_inode = inodeOf(p.Path("site/blog/first/index.html"));

  ASSERT_TRUE(Compile(p.Root(), opts).has_value());
  EXPECT_EQ(exportFiles(p.Path("site")), first);
  EXPECT_TRUE(entriesWith(p.Root(), ".zar-").empty());
  // An unchanged page is the file the last compile wrote; a changed one is written anew.
  EXPECT_EQ(inodeOf(p.Path("site/blog/first/index.html")), page_inode);

  p.Article("posts/first.article", "First", "2024-03-01", "One, edited.");
  ASSERT_TRUE(Compile(p.Root(), opts).has_value());
  const auto edited = exportFiles(p.Path("site"));
  EXPECT_NE(edited.at("blog/first/index.html").find("One, edited."), std::string::npos);
  EXPECT_NE(inodeOf(p.Path("site/blog/first/index.html")), page_inode);
  for (const auto& [rel, data] : first) {
    if (rel != "blog/first/index.html" && rel != "_bundle/fragments/blog/first.json" && rel != ".zar-compile.json") {
      EXPECT_EQ(edited.at(rel), data) << rel;
    }
  }
}

// The replaced export's folders are kept empty for the next stage, which takes only an
// empty folder of this user and gives it the mode of a new one: whatever was put into a
// kept folder never reaches an export, and the export's bytes stay those of a fresh one.
TEST(SiteCompile, RecompileTakesOnlyEmptyKeptFolders) {
  SiteProject p;
  for (int i = 0; i < 6; ++i) {
    p.Article("posts/p" + std::to_string(i) + ".article", "Post " + std::to_string(i), "2024-03-0" + std::to_string(i + 1));
  }
  p.Write("site.sitetree", R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home"},
    {"id":"blog","type":"collection","parent":"home","title":"Blog"}]})");
  CompileOpts opts = p.Options();
  opts.Now = base::Time::FromUnixNano(int64_t{1700000000} * 1000000000);
  ASSERT_TRUE(Compile(p.Root(), opts).has_value());
  const auto first = exportFiles(p.Path("site"));
  const std::string kept = keptFoldersPath(p.Root());
  EXPECT_FALSE(base::Exists(kept));

  ASSERT_TRUE(Compile(p.Root(), opts).has_value());
  EXPECT_EQ(exportFiles(p.Path("site")), first);
  EXPECT_TRUE(entriesWith(p.Root(), ".zar-").empty());
  auto held = base::ReadDirNames(kept);
  ASSERT_TRUE(held.has_value());
  ASSERT_GE(held->size(), 7u);  // the export's own folder, blog and a folder per item at least

  // Spoil every kept folder but two: a file inside, a folder inside, a foreign mode.
  for (size_t i = 0; i + 2 < held->size(); ++i) {
    const std::string dir = base::Join(kept, (*held)[i]);
    if (i % 3 == 0) p.Write(".zevarizov/cache/site-folders/" + (*held)[i] + "/planted.html", "planted");
    if (i % 3 == 1) {
      ASSERT_TRUE(base::MkdirAll(base::Join(dir, "planted"), 0755));
    }
    if (i % 3 == 2) {
      ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    }
  }
  ASSERT_TRUE(Compile(p.Root(), opts).has_value());
  EXPECT_EQ(exportFiles(p.Path("site")), first);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  base::Walk(p.Path("site"), [&](const std::string& abs, const base::DirEntry& e, const Error*) {
    EXPECT_EQ(abs.find("planted"), std::string::npos) << abs;
    struct stat st {};
    if (e.IsDir() && ::stat(abs.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask) << abs;
    }
    return base::WalkAction::Continue;
  });
}

// Removing an export through its kept folders follows no link out of it.
TEST(SiteCompile, RemovingAnExportFollowsNoLink) {
  SiteProject p;
  p.Write("outside/keep.txt", "mine");
  p.Write("old/a/page.html", "x");
  ASSERT_EQ(::symlink(p.Path("outside").c_str(), p.Path("old/a/link").c_str()), 0);
  ASSERT_TRUE(removeExportTree(p.Root(), p.Path("old")));
  EXPECT_FALSE(p.Exists("old"));
  EXPECT_EQ(p.Read("outside/keep.txt"), "mine");
  auto held = base::ReadDirNames(keptFoldersPath(p.Root()));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->size(), 2u);
  for (const std::string& n : *held) {
    auto inside = base::ReadDirNames(base::Join(keptFoldersPath(p.Root()), n));
    ASSERT_TRUE(inside.has_value());
    EXPECT_TRUE(inside->empty()) << n;
  }
}

TEST(SiteCompile, AppendUniqueKeepsFirstSeenOrder) {
  EXPECT_EQ(appendUnique({"tags", " x "}, {" tags", "", "  ", "year", "year", " x "}),
            (std::vector<std::string>{"tags", " x ", "year", "x"}));
}

}  // namespace
}  // namespace zar::site
