#include "site/player.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fsutil.h"
#include "site/compile.h"
#include "siteproject.h"

namespace zar::site {
namespace {

using testing::SiteProject;

// A compiled site: a home page, an about page, a news page whose body is a live query
// of one item per page, and a blog collection with facet pages by year.
class PlayerSite : public ::testing::Test {
 protected:
  void SetUp() override {
    p.Article("posts/first.article", "First <post>", "2024-03-01", "Alpha words.");
    p.Article("posts/second.article", "Second", "2024-11-30", "Beta words.");
    p.Article("posts/old.article", "Old", "2023-05-01", "Gamma words.");
    p.Write("site.sitetree", R"({"root":"home","nodes":[
      {"id":"home","type":"page","title":"Home"},
      {"id":"about","type":"page","parent":"home","title":"About"},
      {"id":"news","type":"page","parent":"home","title":"News",
       "slots":{"body":{"query":{"from":"blog","limit":1}}}},
      {"id":"blog","type":"collection","parent":"home","title":"Blog","collect":{"facets":["published"]}}]})");
    auto res = Compile(p.Root(), p.Options());
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    p.Write("site/robots.txt", "User-agent: *\nDisallow: /\n");
    auto opened = OpenPlayer(p.Root(), "site");
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    player = std::move(*opened);
  }

  LiveResult play(std::string_view path, const QueryParams& query = {}) {
    auto r = player->Play(path, query);
    EXPECT_TRUE(r.has_value()) << path << ": " << r.error().Message();
    return r ? *r : LiveResult{};
  }

  SiteProject p;
  std::unique_ptr<Player> player;
};

bool hasPart(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST_F(PlayerSite, RoutesPagesAssetsAndFixedAnswers) {
  LiveResult robots = play("/robots.txt");
  EXPECT_EQ(robots.HTML, "User-agent: *\nAllow: /\nDisallow: /search\n");
  EXPECT_EQ(robots.ContentType, "text/plain; charset=utf-8");

  EXPECT_EQ(play("/assets/default.css").File, p.Path("site/assets/default.css"));
  EXPECT_EQ(play(" /sitemap.xml ").File, p.Path("site/sitemap.xml"));
  LiveResult climbing = play("/assets/../../outside");
  EXPECT_EQ(climbing.Status, 400);
  EXPECT_TRUE(climbing.HTML.empty() && climbing.File.empty());

  struct Case {
    std::string_view path;
    int status;
    std::string_view title;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/about", 200, "<title>About</title>"},
           {"/about/", 200, "<title>About</title>"},
           {"about", 200, "<title>About</title>"},
           {"", 200, "<title>Home</title>"},
           {"/search/anything", 200, "<title>Search</title>"},
           {"/about/index.html", 404, "Not found."},
           {"/searching", 404, "Not found."},
           {"/Assets/default.css", 404, "Not found."},
           {"/assets", 404, "Not found."},
           {"/assets/missing.css", 404, "Not found."},
           {"/assets/", 404, "Not found."},
       }) {
    LiveResult r = play(c.path);
    EXPECT_EQ(r.Status, c.status) << c.path;
    EXPECT_TRUE(hasPart(r.HTML, c.title)) << c.path << ": " << r.HTML;
    EXPECT_TRUE(r.File.empty()) << c.path;
  }
  LiveResult about = play("/about/");
  EXPECT_EQ(about.ContentType, "text/html; charset=utf-8");
  EXPECT_FALSE(about.NoIndex);
  // Online pages link each other by URL path and mark the current menu item.
  EXPECT_TRUE(hasPart(about.HTML, "href=\"/about/\"")) << about.HTML;
}

// Pages put together before may answer again, but only for the same chrome, fragment,
// menu and flag: the on-disk page of one fragment keeps its own menu links.
TEST_F(PlayerSite, OnePageOnlineAndOnDiskKeepTheirOwnMenus) {
  auto about = player->Catalog().byPath("/about/");
  ASSERT_TRUE(about.has_value());
  auto online = player->compose(std::nullopt, true, 1, *about);
  auto on_disk = player->compose(std::nullopt, false, 1, *about);
  auto online_again = player->compose(std::nullopt, true, 1, *about);
  ASSERT_TRUE(online && on_disk && online_again);
  EXPECT_TRUE(hasPart(*online, "href=\"/about/\"")) << *online;
  EXPECT_FALSE(hasPart(*on_disk, "href=\"/about/\"")) << *on_disk;
  EXPECT_EQ(*online_again, *online);
  CatalogPage hidden = *about;
  hidden.NoIndex = true;
  auto unlisted = player->compose(std::nullopt, true, 1, hidden);
  ASSERT_TRUE(unlisted.has_value());
  EXPECT_TRUE(hasPart(*unlisted, "noindex")) << *unlisted;
}

TEST_F(PlayerSite, AssetsNeverReachTheBundleOrLeaveTheAssetsFolder) {
  p.Write("outside.txt", "outside");
  p.Write("site/assets/fonts/a.woff", "font");
  ASSERT_EQ(::symlink("../_bundle/catalog.sqlite", p.Path("site/assets/cat.css").c_str()), 0);
  ASSERT_EQ(::symlink("../_bundle", p.Path("site/assets/bundle").c_str()), 0);
  ASSERT_EQ(::symlink(p.Path("outside.txt").c_str(), p.Path("site/assets/out.css").c_str()), 0);
  ASSERT_EQ(::symlink(p.Root().c_str(), p.Path("site/assets/root").c_str()), 0);
  ASSERT_EQ(::symlink("default.css", p.Path("site/assets/alias.css").c_str()), 0);
  ASSERT_EQ(::symlink("fonts", p.Path("site/assets/type").c_str()), 0);

  for (std::string_view path : {
           "/assets/../_bundle/catalog.sqlite",
           "/assets/../_bundle/chrome/default.html",
           "/assets/./../_bundle/catalog.sqlite",
           "/assets//..//_bundle/catalog.sqlite",
           "/assets/..\\_bundle\\catalog.sqlite",
           "/assets/fonts/../../_bundle/catalog.sqlite",
           "/assets/../.zar-compile.json",
           "/assets/../index.html",
           "/assets/../../outside.txt",
           "/assets/cat.css",
           "/assets/bundle/catalog.sqlite",
           "/assets/out.css",
           "/assets/root/outside.txt",
           "/assets/root/site/_bundle/catalog.sqlite",
       }) {
    LiveResult r = play(path);
    EXPECT_EQ(r.Status, 400) << path;
    EXPECT_TRUE(r.File.empty()) << path << ": " << r.File;
    EXPECT_TRUE(r.HTML.empty()) << path;
  }
  // Links that stay among the assets are served as what they point at.
  EXPECT_EQ(play("/assets/alias.css").File, p.Path("site/assets/default.css"));
  EXPECT_EQ(play("/assets/type/a.woff").File, p.Path("site/assets/fonts/a.woff"));
  EXPECT_EQ(play("/assets/fonts/../default.css").File, p.Path("site/assets/default.css"));
}

TEST_F(PlayerSite, PagingWindowsLiveQueriesAndHidesLaterPages) {
  LiveResult first = play("/news/");
  EXPECT_TRUE(hasPart(first.HTML, "Old</a>")) << first.HTML;
  EXPECT_FALSE(hasPart(first.HTML, "Second</a>"));
  EXPECT_FALSE(first.NoIndex);
  EXPECT_FALSE(hasPart(first.HTML, "noindex"));

  LiveResult third = play("/news/", {{"page", {"3"}}});
  EXPECT_TRUE(hasPart(third.HTML, "Second</a>")) << third.HTML;
  EXPECT_FALSE(hasPart(third.HTML, "Old</a>"));
  EXPECT_TRUE(third.NoIndex);
  EXPECT_TRUE(hasPart(third.HTML, "<meta name=\"robots\" content=\"noindex\">\n</head>")) << third.HTML;

  for (std::string_view bad : {"0", "-1", "x", ""}) {
    LiveResult r = play("/news/", {{"page", {std::string(bad)}}});
    EXPECT_TRUE(hasPart(r.HTML, "Old</a>")) << bad;
    EXPECT_FALSE(r.NoIndex) << bad;
  }
  // Far beyond the last page the window is empty, never out of range.
  LiveResult far = play("/news/", {{"page", {"9223372036854775807"}}});
  EXPECT_FALSE(hasPart(far.HTML, "Old</a>"));
  EXPECT_TRUE(far.NoIndex);
}

TEST_F(PlayerSite, FacetParametersPickFacetPagesOrFilterTheListing) {
  LiveResult year = play("/blog/", {{"published", {"2024"}}});
  EXPECT_TRUE(hasPart(year.HTML, "<title>Blog \u00b7 2024</title>")) << year.HTML;
  EXPECT_FALSE(year.NoIndex);

  // No facet page for a year without items: the listing narrowed, hidden from indexes.
  LiveResult none = play("/blog/", {{"published", {"2031"}}});
  EXPECT_TRUE(hasPart(none.HTML, "<title>Blog</title>")) << none.HTML;
  EXPECT_FALSE(hasPart(none.HTML, "Second</a>"));
  EXPECT_TRUE(none.NoIndex);

  LiveResult two = play("/blog/", {{"published", {"2024"}}, {"status", {"published"}}});
  EXPECT_TRUE(hasPart(two.HTML, "Second</a>") && hasPart(two.HTML, "First &lt;post&gt;</a>")) << two.HTML;
  EXPECT_FALSE(hasPart(two.HTML, "Old</a>"));
  EXPECT_TRUE(two.NoIndex);

  for (const QueryParams& q : {QueryParams{{"published", {" "}}}, QueryParams{{"q", {"x"}}}}) {
    LiveResult r = play("/blog/", q);
    EXPECT_TRUE(hasPart(r.HTML, "Old</a>"));
    EXPECT_FALSE(r.NoIndex);
  }
  LiveResult plain = play("/about/", {{"published", {"2024"}}});
  EXPECT_FALSE(plain.NoIndex);

  EXPECT_FALSE(facetQuery({}).has_value());
  EXPECT_FALSE(facetQuery({{"page", {"2"}}, {"tag", {""}}}).has_value());
  auto later = facetQuery({{"tag", {" news ", "sport"}}});
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->at("tag"), " news ");
}

TEST_F(PlayerSite, SearchPageEscapesAndExplainsEmptyAnswers) {
  EXPECT_TRUE(hasPart(play("/search", {{"q", {"  "}}}).HTML, "<p>Type a query.</p>"));
  EXPECT_TRUE(hasPart(play("/search").HTML, "<p>Type a query.</p>"));
  EXPECT_TRUE(hasPart(play("/search", {{"q", {"?!."}}}).HTML, "<p>No matches.</p>"));
  LiveResult hit = play("/search", {{"q", {"alpha \"<x>"}}});
  EXPECT_TRUE(hit.NoIndex);
  EXPECT_TRUE(hasPart(hit.HTML, "value=\"alpha &#34;&lt;x&gt;\"")) << hit.HTML;
  LiveResult found = play("/search/", {{"q", {"alpha"}}});
  EXPECT_TRUE(hasPart(found.HTML, "<li><a href=\"/blog/first/\">First &lt;post&gt;</a>")) << found.HTML;
}

// The robots element follows the page's flags, whatever words its text holds.
TEST(SitePlayer, LaterPagesCarryTheRobotsElementWhateverTheTextSays) {
  SiteProject p;
  p.Article("posts/a.article", "A", "2024-03-01", "Our noindex rules.");
  p.Write("site.sitetree", R"({"root":"home","nodes":[
      {"id":"home","type":"page","title":"Home"},
      {"id":"policy","type":"page","parent":"home","title":"Our noindex policy",
       "slots":{"body":{"query":{"from":"blog","limit":1}}}},
      {"id":"blog","type":"collection","parent":"home","title":"Blog"}]})");
  ASSERT_TRUE(Compile(p.Root(), p.Options()).has_value());
  auto player = OpenPlayer(p.Root(), "site");
  ASSERT_TRUE(player.has_value()) << player.error().Message();
  const std::string element = "<meta name=\"robots\" content=\"noindex\">";
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(element, at)) != std::string::npos; at += element.size()) ++n;
    return n;
  };

  auto first = (*player)->Play("/policy/", {});
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->HTML.find("Our noindex policy"), std::string::npos) << first->HTML;
  EXPECT_FALSE(first->NoIndex);
  EXPECT_EQ(count(first->HTML), 0u) << first->HTML;

  auto second = (*player)->Play("/policy/", {{"page", {"2"}}});
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->NoIndex);
  EXPECT_EQ(count(second->HTML), 1u) << second->HTML;
  EXPECT_LT(second->HTML.find(element), second->HTML.find("</head>"));

  auto item = (*player)->Play("/blog/a/", {{"page", {"2"}}});
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(count(item->HTML), 1u) << item->HTML;
}

// What readers never see stays out of the search: style rules, scripts, comments and
// the names of character references.
TEST(SitePlayer, SearchIndexesTheTextReadersSee) {
  SiteProject p;
  p.Article("posts/a.article", "A", "2024-03-01", "Tom & Jerry");
  p.Article("posts/b.article", "B", "2024-03-02", "Fish < chips");
  p.Write("site.sitetree", R"({"root":"home","nodes":[
      {"id":"home","type":"page","title":"Home"},
      {"id":"blog","type":"collection","parent":"home","title":"Blog"}]})");
  CompileOpts o = p.Options();
  o.RenderDoc = [inner = o.RenderDoc](std::string_view path) -> Result<std::string> {
    std::string html = ZAR_TRY(inner(path));
    return "<style>\n.card { display: flex }\n</style><!-- hidden remark -->" + html +
           "<SCRIPT type=\"module\">const counter = 1 && 2;</SCRIPT>";
  };
  ASSERT_TRUE(Compile(p.Root(), o).has_value());
  auto player = OpenPlayer(p.Root(), "site");
  ASSERT_TRUE(player.has_value()) << player.error().Message();
  for (std::string_view word : {"flex", "display", "amp", "lt", "counter", "module", "remark"}) {
    auto r = (*player)->Play("/search", {{"q", {std::string(word)}}});
    ASSERT_TRUE(r.has_value());
    EXPECT_NE(r->HTML.find("<p>No matches.</p>"), std::string::npos) << word << ": " << r->HTML;
  }
  auto jerry = (*player)->Play("/search", {{"q", {"jerry"}}});
  ASSERT_TRUE(jerry.has_value());
  EXPECT_NE(jerry->HTML.find("<li><a href=\"/blog/a/\">A</a><p>A Tom &amp; Jerry</p></li>"), std::string::npos)
      << jerry->HTML;
  EXPECT_EQ(jerry->HTML.find("/blog/b/"), std::string::npos) << jerry->HTML;
}

TEST(SitePlayer, ResolvesTheExportACallerMeans) {
  SiteProject p;
  EXPECT_EQ(ResolvePlayOut(p.Root(), "").error().Message(), "site: no compile export (run zar compile)");
  p.Write("a.sitetree", R"({"root":"home","nodes":[{"id":"home","type":"page","title":"A"}]})");
  ASSERT_TRUE(Compile(p.Root(), p.Options()).has_value());
  EXPECT_EQ(*ResolvePlayOut(p.Root(), ""), "a");
  EXPECT_EQ(*ResolvePlayOut(p.Root(), " a.sitetree "), "a");
  EXPECT_EQ(*ResolvePlayOut(p.Root(), "./a/assets"), "a/assets");
  EXPECT_EQ(ResolvePlayOut(p.Root(), "notes").error().Message(), "site: notes is not a tree or export");

  p.Write("b/b.sitetree", R"({"root":"home","out":"b-out","nodes":[{"id":"home","type":"page","title":"B"}]})");
  ASSERT_TRUE(Compile(p.Root(), p.Options()).has_value());
  EXPECT_EQ(ResolvePlayOut(p.Root(), "").error().Message(), "site: several exports; name a tree");
  EXPECT_EQ(*ResolvePlayOut(p.Root(), "b/b.sitetree"), "b-out");

  EXPECT_EQ(OpenPlayer(p.Root(), "../x").error().Message(), "path escapes project root");
  EXPECT_EQ(OpenPlayer(p.Root(), "b").error().Message(), "site: b is not a compile export");
  ASSERT_EQ(::unlink(p.Path("a/_bundle/catalog.sqlite").c_str()), 0);
  EXPECT_EQ(OpenPlayer(p.Root(), "a").error().Message(),
            "site: no catalog in " + p.Path("a") + " (compile a bundle first)");
  // A stamp at the project's root makes no export of the project itself.
  p.Write(".zar-compile.json", "{}\n");
  EXPECT_EQ(OpenPlayer(p.Root(), "").error().Message(), "site:  is not a compile export");
}

TEST(SitePlayer, EachPlayerSeesTheLatestCompile) {
  SiteProject p;
  p.Write("a.sitetree", R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Before"}]})");
  ASSERT_TRUE(Compile(p.Root(), p.Options()).has_value());
  auto first = OpenPlayer(p.Root(), "a");
  ASSERT_TRUE(first.has_value());
  auto before = (*first)->Play("/", {});
  ASSERT_TRUE(before.has_value());
  EXPECT_NE(before->HTML.find("<title>Before</title>"), std::string::npos);
  auto again = OpenPlayer(p.Root(), "a");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(&(*again)->Catalog(), &(*first)->Catalog());  // one handle for one catalogue file

  // The page's chrome and fragment are kept between pages only while their files stay
  // the same: an edit is seen at the next page.
  auto home = (*first)->Catalog().byPath("/");
  ASSERT_TRUE(home.has_value());
  for (const std::string& rel : {"a/" + home->Chrome, "a/" + home->Fragment}) {
    std::string text = p.Read(rel);
    std::string edited = rel == "a/" + home->Chrome ? "<!-- edited chrome -->" : "edited fragment";
    if (rel == "a/" + home->Fragment) {
      size_t at = text.find("Before");
      ASSERT_NE(at, std::string::npos) << text;
      text.replace(at, 6, edited);
    } else {
      text.insert(0, edited);
    }
    p.Write(rel, text);
    auto seen = (*again)->Play("/", {});
    ASSERT_TRUE(seen.has_value());
    EXPECT_NE(seen->HTML.find(edited), std::string::npos) << rel << ": " << seen->HTML;
  }

  p.Write("a.sitetree", R"({"root":"home","nodes":[{"id":"home","type":"page","title":"After"}]})");
  ASSERT_TRUE(Compile(p.Root(), p.Options()).has_value());
  auto fresh = OpenPlayer(p.Root(), "a");
  ASSERT_TRUE(fresh.has_value());
  auto after = (*fresh)->Play("/", {});
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->HTML.find("<title>After</title>"), std::string::npos) << after->HTML;
}

TEST(SitePlayer, EnsureNoIndexAddsTheElementOnce) {
  EXPECT_EQ(ensureNoIndex("<head><title>x</title></head><body></body></head>"),
            "<head><title>x</title>  <meta name=\"robots\" content=\"noindex\">\n</head><body></body></head>");
  EXPECT_EQ(ensureNoIndex("<head><meta name=robots content=NOINDEX></head>"),
            "<head><meta name=robots content=NOINDEX></head>");
  EXPECT_EQ(ensureNoIndex("<p>no head</p>"), "<p>no head</p>");
  // Only a robots element in the head counts, not the word elsewhere.
  const std::string added = "  <meta name=\"robots\" content=\"noindex\">\n</head>";
  struct Case {
    std::string_view head;
    bool kept;
  } cases[] = {
      {"<head><title>Our noindex policy</title>", false},
      {"<head><meta name=\"description\" content=\"noindex\"><link class=noindex>", false},
      {"<head><meta name=\"robots\" content=\"index, follow\"><!-- noindex -->", false},
      {"<head><metadata name=robots content=noindex>", false},
      {"<head><meta content='nofollow, NoIndex' name='ROBOTS' />", true},
      {"<head><meta\nname=robots\ncontent=none>", true},
  };
  for (const Case& c : cases) {
    std::string page = std::string(c.head) + "</head><body>noindex</body>";
    std::string want = c.kept ? page : std::string(c.head) + added + "<body>noindex</body>";
    EXPECT_EQ(ensureNoIndex(page), want) << c.head;
  }
}

}  // namespace
}  // namespace zar::site
