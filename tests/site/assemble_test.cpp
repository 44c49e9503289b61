#include "site/assemble.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fsutil.h"
#include "site/bundle.h"
#include "site/compile.h"
#include "siteproject.h"

namespace zar::site {
namespace {

using testing::SiteProject;

bool includes(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(SiteAssemble, RewritesAbsoluteLinksForTheDepth) {
  struct Case {
    std::string_view in;
    int depth;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"(<a href="/">h</a>)", 2, R"(<a href="../../index.html">h</a>)"},
           {R"(<a href="/about/">a</a>)", 2, R"(<a href="../../about/index.html">a</a>)"},
           {R"(<link href="/assets/site.css">)", 2, R"(<link href="../../assets/site.css">)"},
           {R"(<a href="/about/">a</a><img src="/assets/x.png">)", 0, R"(<a href="about/index.html">a</a><img src="assets/x.png">)"},
           {R"(<img src="/other/x.png">)", 1, R"(<img src="/other/x.png">)"},
           // Files stay files and queries and fragments stay with their link.
           {R"(<a href="/sitemap.xml">m</a>)", 1, R"(<a href="../sitemap.xml">m</a>)"},
           {R"(<a href="/news/?page=2">n</a>)", 1, R"(<a href="../news/index.html?page=2">n</a>)"},
           {R"(<a href="/#top">t</a>)", 0, R"(<a href="index.html#top">t</a>)"},
           {R"(<a href="/v1.2/">v</a>)", 0, R"(<a href="v1.2/index.html">v</a>)"},
           {R"(<a href="/about">a</a>)", 0, R"(<a href="about/index.html">a</a>)"},
           {R"(<a href="https://x.test/a">x</a><a href="rel/">r</a>)", 3, R"(<a href="https://x.test/a">x</a><a href="rel/">r</a>)"},
           {R"(<a href="/open)", 1, R"(<a href="/open)"},
       }) {
    EXPECT_EQ(diskify(c.in, c.depth), c.want) << c.in;
  }
}

class AssembleSite : public ::testing::Test {
 protected:
  void SetUp() override {
    p.Article("posts/first-post.article", "First", "2024-03-01");
    p.Write("site.sitetree", R"({"root":"home","nodes":[
      {"id":"home","type":"page","title":"Home"},
      {"id":"about","type":"page","parent":"home","title":"About"},
      {"id":"blog","type":"collection","parent":"home","title":"Blog"}]})");
    auto res = Compile(p.Root(), p.Options());
    ASSERT_TRUE(res.has_value()) << res.error().Message();
  }
  SiteProject p;
};

TEST_F(AssembleSite, WritesEveryPageWithRelativeLinksAndTheSitemap) {
  ASSERT_EQ(::unlink(p.Path("site/about/index.html").c_str()), 0);
  auto res = Assemble(p.Root(), "/site/");
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->Out, "site");
  EXPECT_EQ(res->Pages, 4);  // home, about, the blog listing and its one item
  EXPECT_EQ(*json::Encode(*res), R"({"out":"site","pages":4})");

  std::string home = p.Read("site/index.html");
  EXPECT_TRUE(includes(home, "href=\"about/index.html\"")) << home;
  EXPECT_TRUE(includes(home, "href=\"assets/default.css\""));
  std::string item = p.Read("site/blog/first-post/index.html");
  EXPECT_TRUE(includes(item, "href=\"../../assets/default.css\"")) << item;
  EXPECT_TRUE(includes(item, "href=\"../../about/index.html\"")) << item;
  EXPECT_TRUE(includes(p.Read("site/about/index.html"), "<title>About</title>"));
  EXPECT_TRUE(includes(p.Read("site/sitemap.xml"), "<loc>/blog/first-post/</loc>"));
  EXPECT_FALSE(p.Exists("site/index.html/index.html"));

  // A second run gives the same files and leaves no scratch folder behind.
  auto again = Assemble(p.Root(), "site");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(p.Read("site/index.html"), home);
  EXPECT_EQ(p.Read("site/blog/first-post/index.html"), item);
  auto names = base::ReadDirNames(p.Path("site"));
  ASSERT_TRUE(names.has_value());
  for (const std::string& n : *names) EXPECT_FALSE(n.starts_with(".zar-assemble-")) << n;
}

TEST_F(AssembleSite, AFailingPageReplacesNothing) {
  p.Write("site/index.html", "the last good page");
  ASSERT_EQ(::unlink(p.Path("site/" + fragmentRel("about")).c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(p.Path("site/.zar-assemble-7"), 0755));  // left by a crash
  auto res = Assemble(p.Root(), "site");
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(p.Read("site/index.html"), "the last good page");
  auto names = base::ReadDirNames(p.Path("site"));
  ASSERT_TRUE(names.has_value());
  for (const std::string& n : *names) EXPECT_FALSE(n.starts_with(".zar-assemble-")) << n;
}

TEST_F(AssembleSite, RefusesFoldersThatAreNoExport) {
  EXPECT_EQ(Assemble(p.Root(), "../elsewhere").error().Message(), "path escapes project root");
  EXPECT_EQ(Assemble(p.Root(), "posts").error().Message(), "site: posts is not a compile export");
}

TEST(SiteAssemblePages, StampPagesNameEachPageFile) {
  std::vector<CatalogPage> pages(2);
  pages[0].ID = "home";
  pages[0].Path = "/";
  pages[0].Kind = "page";
  pages[1].ID = "blog/a";
  pages[1].Path = "/blog/a/";
  pages[1].Kind = "item";
  std::vector<Page> got = stampPages("out/", pages);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Path, "out/index.html");
  EXPECT_EQ(got[1].Path, "out/blog/a/index.html");
  EXPECT_EQ(got[1].Kind, "item");
  EXPECT_TRUE(got[1].Tree.empty());
}

}  // namespace
}  // namespace zar::site
