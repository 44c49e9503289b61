#include "site/page.h"

#include <gtest/gtest.h>

#include "../support/tempdir.h"
#include "base/sqlite.h"

namespace zar::site {
namespace {

using zar::testing::TempDir;

constexpr std::string_view kTemplate =
    R"(<html><head><title></title><link href="p.css"><link href="extra.css"></head><body>)"
    R"(<nav><a data-each="menu" href="#">m</a></nav><header data-slot="hero"></header>)"
    R"(<main data-slot="body"></main><p data-slot="caption"></p></body></html>)";

// A project with the layout l/p.layout of the given kind and assets.
void writeLayout(const TempDir& project, std::string_view kind, std::string_view assets) {
  project.Write("l/p.html", kTemplate);
  project.Write("l/p.css", "css");
  project.Write("l/extra.css", "extra");
  project.Write("l/p.layout", std::string(R"({"kind":")") + std::string(kind) +
                                  R"(","slots":[{"id":"hero","type":"file"},{"id":"body","type":"file"},)"
                                  R"({"id":"caption","type":"text"}],"assets":)" +
                                  std::string(assets) + "}");
}

constexpr std::string_view kAssets = R"([{"role":"template","file":"l/p.html"},{"role":"Stylesheet","file":"l/p.css"},)"
                                     R"({"role":"stylesheet","file":"l/extra.css"}])";

files::SiteTreeNode pageNode(std::string id, std::string layout = "l/p.layout") {
  files::SiteTreeNode n;
  n.ID = std::move(id);
  n.Type = "page";
  if (!layout.empty()) n.Layout = files::SiteTreeFileRef{std::move(layout), {}};
  return n;
}

TEST(PageCompile, NodeIDs) {
  for (const char* ok : {"index", "about", "a.b", "Über"}) EXPECT_TRUE(validNodeID(ok).has_value()) << ok;
  for (const char* bad : {"", "a/b", "..", "a..b", "a\\b"}) {
    auto st = validNodeID(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().Message(), Sprintf("site: bad node id %q", bad));
  }
}

TEST(PageCompile, AssetLinksFollowThePageDepth) {
  TempDir project;
  TempDir out;
  writeLayout(project, " HTML ", kAssets);
  project.Write("img/a.png", "PNG");
  std::vector<navNode> nav{{"home", "Home"}, {"about", "About"}};
  struct Case {
    std::string id;
    int depth;
    std::string prefix;
  } cases[] = {{"home", 0, "\"assets/"}, {"about", 1, "\"../assets/"}, {"blog/post", 2, "\"../../assets/"}};
  for (const Case& c : cases) {
    files::SiteTreeNode n = pageNode(c.id);
    n.Slots["hero"].File = "img/a.png";
    n.Slots["caption"].Text = "A <b>";
    auto got = compilePage(project.Path(), out.Path(), c.depth, "home", nullptr, nullptr, n, nav, nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    const std::string& html = got->html;
    std::string name = c.id;
    for (char& ch : name) {
      if (ch == '/') ch = '-';
    }
    EXPECT_NE(html.find("src=" + c.prefix + name + "-a.png\""), std::string::npos) << html;
    // Only the first style sheet is linked; every non-template asset is copied.
    EXPECT_NE(html.find("href=" + c.prefix + "p.css\""), std::string::npos) << html;
    EXPECT_NE(html.find("href=\"extra.css\""), std::string::npos);
    EXPECT_NE(html.find("<title>" + c.id + "</title>"), std::string::npos);
    EXPECT_NE(html.find("<p data-slot=\"caption\">A &lt;b&gt;</p>"), std::string::npos);
    EXPECT_TRUE(got->warnings.empty());
  }
  EXPECT_EQ(zar::testing::ReadFile(out / "assets/extra.css"), "extra");
  EXPECT_TRUE(base::Exists(out / "assets/about-a.png"));
  EXPECT_FALSE(base::Exists(out / "assets/p.html"));
}

TEST(PageCompile, LayoutRefusals) {
  struct Case {
    std::string kind;
    std::string assets;
    std::string layout;  // the node's layout; empty: the default
    std::string want;    // "" when the page compiles
  } cases[] = {
      {"pdf", std::string(kAssets), "l/p.layout", "site: unknown layout kind \"pdf\""},
      {"html", R"([{"role":"stylesheet","file":"l/p.css"}])", "l/p.layout", "site: layout has no template asset"},
      {"", std::string(kAssets), "", "site: no layout: file not found"},
      {"", R"([{"role":"template","file":"l/p.html"},{"role":"TEMPLATE","file":"l/extra.css"}])", "l/p.layout", ""},
  };
  for (const Case& c : cases) {
    TempDir project;
    TempDir out;
    writeLayout(project, c.kind, c.assets);
    auto got =
        compilePage(project.Path(), out.Path(), 0, "home", nullptr, nullptr, pageNode("home", c.layout), {}, nullptr);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_NE(got->html.find("<main data-slot=\"body\">"), std::string::npos);
      EXPECT_FALSE(base::Exists(out / "assets/extra.css"));  // no template is copied
    } else {
      ASSERT_FALSE(got.has_value()) << c.want;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(PageCompile, OnePageWritesFileFragmentAndCatalogueText) {
  TempDir project;
  TempDir out;
  writeLayout(project, "html", kAssets);
  project.Write("img/only.png", "PNG");
  files::SiteTreeNode n = pageNode("about");
  n.Title = "About us";
  n.Slots["body"].File = "img/only.png";
  n.Slots["caption"].Text = "Caption words";
  n.Slots["hero"].File = "img/missing.png";
  ChromeMap chromes;
  CompileOpts opts;
  opts.pageCount = std::make_shared<int>(4);
  std::vector<Progress> reports;
  opts.OnProgress = [&](const Progress& p) { reports.push_back(p); };
  pageJob job;
  job.rootID = "home";
  job.node = n;
  job.kind = "page";
  job.chromes = &chromes;
  job.opts = &opts;
  {
    auto cat = openCatalogWrite(out.Path());
    ASSERT_TRUE(cat.has_value());
    auto got = compileOnePage(project.Path(), out.Path(), "site", "s.sitetree", **cat, job);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->page.Path, "site/about/index.html");
    EXPECT_EQ(got->page.Tree, "s.sitetree");
    // Both the page file and the fragment try to publish the missing file.
    EXPECT_EQ(got->warnings,
              (std::vector<std::string>{"about: missing img/missing.png", "about: missing img/missing.png"}));
    ASSERT_TRUE((*cat)->Close());
  }
  EXPECT_EQ(*opts.pageCount, 5);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Phase, "compiling");
  EXPECT_EQ(reports[0].Pages, 5);
  EXPECT_EQ(chromes.at("l/p.layout"), "_bundle/chrome/p.html");
  std::string html = zar::testing::ReadFile(out / "about/index.html");
  EXPECT_NE(html.find("<title>About us</title>"), std::string::npos);
  EXPECT_NE(html.find("src=\"../assets/about-only.png\""), std::string::npos) << html;
  auto frag = readFragment(out.Path(), "_bundle/fragments/about.json");
  ASSERT_TRUE(frag.has_value());
  EXPECT_EQ(frag->Slots->at("body"), "<img src=\"/assets/about-only.png\" alt=\"\">");

  // The body holds only markup, so every slot's text is indexed, each after a blank.
  auto conn = base::sqlite::Conn::Open(catalogAbs(out.Path()));
  ASSERT_TRUE(conn.has_value());
  auto st = conn->Prepare("SELECT body FROM pages_fts");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->Step().value_or(false));
  EXPECT_EQ(st->Text(0), "  Caption words ");
}

TEST(PageCompile, CancelledCompileWritesNothing) {
  TempDir project;
  TempDir out;
  writeLayout(project, "html", kAssets);
  base::CancelableContext ctx = base::WithCancel(base::Context::Background());
  ctx.cancel();
  CompileOpts opts;
  opts.Context = ctx.ctx;
  pageJob job;
  job.rootID = "home";
  job.node = pageNode("home");
  job.kind = "page";
  job.opts = &opts;
  auto cat = openCatalogWrite(out.Path());
  ASSERT_TRUE(cat.has_value());
  auto got = compileOnePage(project.Path(), out.Path(), "site", "s.sitetree", **cat, job);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "context canceled");
  EXPECT_FALSE(base::Exists(out / "index.html"));
  EXPECT_FALSE(base::Exists(out / "_bundle/fragments"));
}

TEST(PageCompile, SitemapListsPagesButFacets) {
  TempDir out;
  std::vector<Page> pages{{"home", "pub/site/index.html", "t", "page"},
                          {"a&b", "pub/site/a&b/index.html", "t", "page"},
                          {"blog/x", "pub/site/blog/x/index.html", "t", "item"},
                          {"blog/tags/y", "pub/site/blog/tags/y/index.html", "t", "facet"}};
  ASSERT_TRUE(writeSitemap(out.Path(), "pub/site", pages));
  EXPECT_EQ(zar::testing::ReadFile(out / "sitemap.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n"
            "  <url><loc>/</loc></url>\n"
            "  <url><loc>/a&amp;b/</loc></url>\n"
            "  <url><loc>/blog/x/</loc></url>\n"
            "</urlset>\n");
  ASSERT_TRUE(writeSitemap(out.Path(), "pub/site", {}));
  EXPECT_EQ(zar::testing::ReadFile(out / "sitemap.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n"
            "</urlset>\n");
}

}  // namespace
}  // namespace zar::site
