// The live renderer over a real project: URL resolution of pages and collections, the
// files the site links to, snapshots and as-of times, paged slot queries, privacy, the
// cache and its keys.
#include "site/live.h"

#include <gtest/gtest.h>

#include "base/fsutil.h"
#include "files/index/errors.h"
#include "site/player.h"
#include "site/snapshots.h"
#include "siteproject.h"

namespace zar::site {
namespace {

using testing::SiteProject;

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A site with pages, a gate, a collection of three posts with tags, a news page whose
// body queries the collection five at a time, a private collection and a file only the
// site's own slots link to.
class LiveSite : public ::testing::Test {
 protected:
  void SetUp() override {
    p.Article("posts/first.article", "First", "2026-01-10", "Alpha words.");
    p.Article("posts/second.article", "Second & co", "2026-02-10", "Beta words.");
    p.Article("posts/later.article", "Later", "2026-06-10", "Gamma words.");
    p.Article("secret/hidden.article", "Hidden", "2026-01-01", "Delta words.");
    p.Write("img/a.png", "PNG");
    p.Write("img/unused.png", "PNG");
    p.Write(".zevarizov/config.toml.bak", "secret");
    tree(R"({"root":"home","nodes":[
      {"id":"home","type":"page","title":"Home","slots":{"hero":{"file":"img/a.png"}}},
      {"id":"about","type":"page","parent":"home","title":"About"},
      {"id":"door","type":"gate","parent":"home"},
      {"id":"news","type":"page","parent":"home","title":"News",
       "slots":{"body":{"query":{"from":"posts","limit":2,"sort":"title","order":"asc"}}}},
      {"id":"leak","type":"page","parent":"home","title":"Leak",
       "slots":{"body":{"query":{"from":"vault"}}}},
      {"id":"posts","type":"collection","parent":"home","title":"Posts",
       "collect":{"folder":"posts","facets":["tags"],"sort":"title","order":"asc"}},
      {"id":"vault","type":"collection","parent":"home","title":"Vault","public":false,
       "collect":{"folder":"secret"}}]})");
  }

  void tree(std::string_view json) const { p.Write("site.sitetree", json); }

  LiveOpts opts(std::string_view path) {
    CompileOpts c = p.Options();
    LiveOpts o;
    o.Tree = "site.sitetree";
    o.Path = std::string(path);
    o.Now = *base::ParseRfc3339("2026-03-01T12:00:00Z");
    o.RenderDoc = c.RenderDoc;
    o.ResolvePath = c.ResolvePath;
    // Every post is tagged by the first letter of its title.
    o.ListDocs = [list = c.ListDocs](const CollectQuery& q) -> Result<std::vector<CollectDoc>> {
      std::vector<CollectDoc> docs = ZAR_TRY(list(q));
      for (CollectDoc& d : docs) d.Values["tags"] = json::Value(d.Title.substr(0, 1) == "F" ? "red" : "blue");
      return docs;
    };
    return o;
  }

  LiveAnswer live(std::string_view path, Cache* cache = nullptr) { return Live(p.Root(), cache, opts(path)); }

  SiteProject p;
};

TEST_F(LiveSite, RendersPagesUnderThePrefix) {
  LiveOpts o = opts("/about");
  o.Prefix = "/blog";
  o.Tree = "  site.sitetree ";
  LiveAnswer a = Live(p.Root(), nullptr, o);
  ASSERT_FALSE(a.err) << a.err->Message();
  EXPECT_EQ(a.result.Status, 200);
  EXPECT_EQ(a.result.ContentType, "text/html; charset=utf-8");
  EXPECT_FALSE(a.result.NoIndex);
  const std::string& html = a.result.HTML;
  EXPECT_TRUE(has(html, "<title>About</title>"));
  EXPECT_TRUE(has(html, "href=\"/blog/_asset/_zar/layouts/default.css\""));
  EXPECT_TRUE(has(html, "href=\"/blog/\"")) << html;
  EXPECT_TRUE(has(html, "href=\"/blog/news/\""));
  EXPECT_TRUE(has(html, "href=\"/blog/posts/\""));
  EXPECT_FALSE(has(html, "/blog/vault/")) << "a private collection stays out of the menu";

  LiveAnswer home = live("?x=1");
  EXPECT_EQ(home.result.Status, 200);
  EXPECT_TRUE(has(home.result.HTML, "<title>Home</title>"));
  EXPECT_TRUE(has(home.result.HTML, "src=\"/_asset/img/a.png\"") || has(home.result.HTML, "\"/_asset/img/a.png\""))
      << home.result.HTML;

  LiveAnswer gate = live("/door/");
  EXPECT_EQ(gate.result.Status, 200) << "a one-segment path naming any node renders it";
  LiveAnswer deeper = live("/about/extra/");
  EXPECT_EQ(deeper.result.Status, 404);
  EXPECT_EQ(deeper.result.HTML, kNotFoundPage);
  EXPECT_TRUE(deeper.err && deeper.err->Is(files::ErrNotFound));
}

TEST_F(LiveSite, RefusesWhatIsNoSiteTree) {
  for (std::string_view path : {"/", "/_asset/img/a.png"}) {
    LiveOpts o = opts(path);
    o.Tree = "site.json";
    LiveAnswer a = Live(p.Root(), nullptr, o);
    EXPECT_EQ(a.result.Status, 400) << path;
    EXPECT_TRUE(a.result.HTML.empty());
    EXPECT_TRUE(a.result.ContentType.empty());
    ASSERT_TRUE(a.err);
    EXPECT_EQ(a.err->Message(), "not a site tree");
  }
  p.Write("broken.sitetree", "{nope");
  LiveOpts o = opts("/");
  o.Tree = "broken.sitetree";
  LiveAnswer broken = Live(p.Root(), nullptr, o);
  EXPECT_EQ(broken.result.Status, 400);
  EXPECT_TRUE(broken.result.HTML.empty());
  o.Tree = "gone.sitetree";
  EXPECT_EQ(Live(p.Root(), nullptr, o).result.Status, 404);
}

TEST_F(LiveSite, ServesOnlyFilesTheSiteLinksTo) {
  LiveAnswer png = live("/_asset/img/a.png");
  EXPECT_EQ(png.result.Status, 200);
  EXPECT_EQ(png.result.File, p.Path("img/a.png"));
  EXPECT_TRUE(png.result.HTML.empty() && png.result.ContentType.empty());
  EXPECT_EQ(live("/_asset/_zar/layouts/default.css").result.File, p.Path("_zar/layouts/default.css"));

  struct Case {
    std::string_view path;
    const Sentinel* err;
  };
  for (const Case& c : std::initializer_list<Case>{{"/_asset/", &files::ErrPathEscapes},
                                                   {"/_asset/img/unused.png", &files::ErrNotFound},
                                                   {"/_asset/.zevarizov/config.toml.bak", &files::ErrNotFound},
                                                   {"/_asset/posts/first.article", &files::ErrNotFound},
                                                   {"/_asset/@home/img/unused.png", &files::ErrNotFound}}) {
    LiveAnswer a = live(c.path);
    EXPECT_EQ(a.result.Status, 404) << c.path;
    EXPECT_EQ(a.result.HTML, kNotFoundPage) << c.path;
    ASSERT_TRUE(a.err) << c.path;
    EXPECT_TRUE(a.err->Is(*c.err)) << c.path << ": " << a.err->Message();
  }

  // A file that only a rendered document links to is served once a page showed the link.
  p.Write("posts/first.article",
          R"({"title":"First","published":"2026-01-10","status":"published","blocks":[{"type":"text","text":"x"}]})");
  LiveOpts o = opts("/posts/first/");
  o.RenderDoc = [](std::string_view) -> Result<std::string> {
    return std::string("<img src=\"/api/v1/content/img/unused.png\">");
  };
  Cache cache;
  EXPECT_EQ(Live(p.Root(), &cache, opts("/_asset/img/unused.png")).result.Status, 404);
  LiveAnswer item = Live(p.Root(), &cache, o);
  ASSERT_EQ(item.result.Status, 200);
  EXPECT_TRUE(has(item.result.HTML, "src=\"/_asset/img/unused.png\"")) << item.result.HTML;
  size_t held = cache.size();
  EXPECT_EQ(Live(p.Root(), &cache, opts("/_asset/img/unused.png")).result.File, p.Path("img/unused.png"));
  EXPECT_EQ(cache.size(), held) << "assets are never cached";
}

TEST_F(LiveSite, CollectionsAnswerListingsItemsAndFacets) {
  LiveAnswer listing = live("/posts/");
  ASSERT_EQ(listing.result.Status, 200) << (listing.err ? listing.err->Message() : "");
  const std::string& html = listing.result.HTML;
  EXPECT_TRUE(has(html, "href=\"/posts/first/\""));
  EXPECT_TRUE(has(html, "Second &amp; co"));
  EXPECT_FALSE(has(html, "/posts/later/")) << "not yet published at the as-of time";
  EXPECT_TRUE(has(html, "href=\"/posts/tags/red/\""));
  EXPECT_TRUE(has(html, "href=\"/posts/tags/blue/\""));

  LiveAnswer item = live("/posts/second/");
  ASSERT_EQ(item.result.Status, 200);
  EXPECT_TRUE(has(item.result.HTML, "<title>Second &amp; co</title>"));
  EXPECT_TRUE(has(item.result.HTML, "<p>Beta words.</p>"));
  EXPECT_EQ(live("/posts/later/").result.Status, 404);
  EXPECT_EQ(live("/posts/nothing/").result.Status, 404);

  LiveAnswer red = live("/posts/tags/red/");
  ASSERT_EQ(red.result.Status, 200);
  EXPECT_TRUE(has(red.result.HTML, "/posts/first/"));
  EXPECT_FALSE(has(red.result.HTML, "/posts/second/"));
  LiveAnswer none = live("/posts/tags/none/");
  EXPECT_EQ(none.result.Status, 200);
  EXPECT_TRUE(has(none.result.HTML, "<title>Posts \u00b7 none</title>"));
}

TEST_F(LiveSite, PrivateCollectionsAreNotServed) {
  for (std::string_view path : {"/vault/", "/vault/hidden/"}) {
    LiveAnswer a = live(path);
    EXPECT_EQ(a.result.Status, 404) << path;
    ASSERT_TRUE(a.err);
    EXPECT_EQ(a.err->Message(), "site: skip node vault (not public vault)");
  }
  LiveAnswer leak = live("/leak/");
  ASSERT_EQ(leak.result.Status, 200);
  EXPECT_FALSE(has(leak.result.HTML, "Hidden")) << "a query never lists a private collection";
  EXPECT_FALSE(has(leak.result.HTML, "/vault/hidden/"));
}

TEST_F(LiveSite, SlotQueriesArePaged) {
  LiveOpts o = opts("/news/");
  o.AsOf = *base::ParseRfc3339("2026-12-01T00:00:00Z");  // all three published
  LiveAnswer first = Live(p.Root(), nullptr, o);
  ASSERT_EQ(first.result.Status, 200);
  EXPECT_FALSE(first.result.NoIndex);
  EXPECT_TRUE(has(first.result.HTML, "/posts/first/"));
  EXPECT_TRUE(has(first.result.HTML, "/posts/later/"));
  EXPECT_FALSE(has(first.result.HTML, "/posts/second/"));
  EXPECT_TRUE(has(first.result.HTML, "href=\"/news/?page=2\">Next"));

  o.Page = 2;
  LiveAnswer second = Live(p.Root(), nullptr, o);
  EXPECT_TRUE(second.result.NoIndex);
  EXPECT_TRUE(has(second.result.HTML, "/posts/second/"));
  EXPECT_TRUE(has(second.result.HTML, "href=\"/news/\">Previous"));
  EXPECT_FALSE(has(second.result.HTML, "Next"));

  o.Page = 9;
  LiveAnswer beyond = Live(p.Root(), nullptr, o);
  EXPECT_TRUE(beyond.result.NoIndex);
  EXPECT_FALSE(has(beyond.result.HTML, "/posts/first/") || has(beyond.result.HTML, "/posts/second/"));
  EXPECT_TRUE(has(beyond.result.HTML, "Previous"));

  LiveOpts about = opts("/about/");
  about.Page = 2;
  EXPECT_FALSE(Live(p.Root(), nullptr, about).result.NoIndex) << "no query, no later page";
}

TEST_F(LiveSite, SnapshotsAndAsOfTimes) {
  tree(R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Then"}]})");
  ASSERT_TRUE(WriteSnapshot(p.Root(), "site.sitetree", *base::ParseRfc3339("2026-02-01T00:00:00Z")));
  tree(R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Now"}]})");

  auto title = [&](base::Time as_of, std::string snapshot) {
    LiveOpts o = opts("/");
    o.AsOf = as_of;
    o.Snapshot = std::move(snapshot);
    LiveAnswer a = Live(p.Root(), nullptr, o);
    if (a.result.Status != 200) return std::to_string(a.result.Status);
    size_t at = a.result.HTML.find("<title>");
    return a.result.HTML.substr(at + 7, a.result.HTML.find("</title>") - at - 7);
  };
  EXPECT_EQ(title({}, ""), "Now");
  EXPECT_EQ(title(*base::ParseRfc3339("2026-01-15T00:00:00Z"), ""), "Now") << "older than every snapshot";
  EXPECT_EQ(title(*base::ParseRfc3339("2026-02-15T00:00:00Z"), ""), "Then");
  EXPECT_EQ(title({}, "20260201T000000Z"), "Then");
  EXPECT_EQ(title({}, "20990101T000000Z"), "404") << "a missing snapshot never falls back";
}

TEST_F(LiveSite, LayoutFailuresAnswer500) {
  p.Write("_zar/layouts/md.layout", R"({"title":"M","kind":"markdown","assets":[{"role":"template","file":"x.md"}]})");
  tree(
      R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home","layout":{"file":"_zar/layouts/md.layout"}}]})");
  LiveAnswer a = live("/");
  EXPECT_EQ(a.result.Status, 500);
  EXPECT_EQ(a.result.HTML, kNotFoundPage);
  EXPECT_EQ(a.result.ContentType, "text/html; charset=utf-8");
  ASSERT_TRUE(a.err);
  EXPECT_EQ(a.err->Message(), "site: unknown layout kind \"markdown\"");
}

TEST_F(LiveSite, CacheHitsUntilDropped) {
  Cache cache;
  EXPECT_TRUE(has(live("/about/", &cache).result.HTML, "<title>About</title>"));
  p.Write("site.sitetree", R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home"},
    {"id":"about","type":"page","parent":"home","title":"Changed"}]})");
  EXPECT_TRUE(has(live("/about", &cache).result.HTML, "<title>About</title>")) << "served from the cache";
  Cache::Drop(&cache);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(has(live("/about/", &cache).result.HTML, "<title>Changed</title>"));
  live("/nothing/", &cache);
  EXPECT_EQ(cache.size(), 1u) << "a 404 is never kept";
}

TEST_F(LiveSite, AsOfRequestsAreKeyedByTheirInstant) {
  tree(R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Then"}]})");
  ASSERT_TRUE(WriteSnapshot(p.Root(), "site.sitetree", *base::ParseRfc3339("2026-02-01T12:00:00Z")));
  tree(R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Now"}]})");
  Cache cache;
  LiveOpts o = opts("/");
  o.AsOf = *base::ParseRfc3339("2026-02-01T11:00:00Z");
  EXPECT_TRUE(has(Live(p.Root(), &cache, o).result.HTML, "<title>Now</title>"));
  o.AsOf = *base::ParseRfc3339("2026-02-01T13:00:00Z");
  EXPECT_TRUE(has(Live(p.Root(), &cache, o).result.HTML, "<title>Then</title>"))
      << "the same day, another snapshot in force";
}

TEST(LiveCache, KeysAndBounds) {
  base::Time t = *base::ParseRfc3339("2026-03-01T17:36:06.5Z");
  EXPECT_EQ(CacheKey("a.sitetree", "/x/", "/p", t, 0, " s", 3),
            "a.sitetree\x1f/x/\x1f/p\x1f"
            "2026-03-01T00:00:00Z\x1f"
            "1\x1f s\x1f"
            "3");
  EXPECT_EQ(CacheKey("a.sitetree", "/", "", t, 2, "", 0, true),
            "a.sitetree\x1f/\x1f\x1f"
            "2026-03-01T17:36:06.5Z\x1f"
            "2\x1f\x1f"
            "0");
  EXPECT_EQ(CacheKey("a.sitetree", "/", "", {}, 1, "", 0),
            "a.sitetree\x1f/\x1f\x1f\x1f"
            "1\x1f\x1f"
            "0");

  EXPECT_FALSE(Cache::Get(nullptr, "k"));
  Cache::Put(nullptr, "k", {});
  EXPECT_EQ(Cache::Gen(nullptr), 0u);

  Cache small(1000);
  LiveResult page;
  page.Status = 200;
  page.HTML = std::string(300, 'x');
  Cache::Put(&small, "", page);
  EXPECT_EQ(small.size(), 0u);
  Cache::Put(&small, "a", page);
  Cache::Put(&small, "b", page);
  ASSERT_TRUE(Cache::Get(&small, "a"));  // a is now the most recent
  Cache::Put(&small, "c", page);
  EXPECT_TRUE(Cache::Get(&small, "a"));
  EXPECT_FALSE(Cache::Get(&small, "b")) << "the least recently used goes first";
  EXPECT_TRUE(Cache::Get(&small, "c"));
  EXPECT_LE(small.bytes(), 1000u);
  page.HTML = std::string(2000, 'y');
  Cache::Put(&small, "huge", page);
  EXPECT_FALSE(Cache::Get(&small, "huge"));
  EXPECT_EQ(small.size(), 2u) << "a page above the bound evicts nothing";
  uint64_t gen = Cache::Gen(&small);
  Cache::Drop(&small);
  EXPECT_EQ(Cache::Gen(&small), gen + 1);
  EXPECT_EQ(small.bytes(), 0u);
}

TEST(LivePaths, NormalisationAndQueryValues) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{{"", "/"},
                                                   {" / ", "/"},
                                                   {"?x=1", "/"},
                                                   {"/index", "/index/"},
                                                   {"/about?page=2", "/about/"},
                                                   {"/a/../b", "/b/"},
                                                   {"//a//b/", "/a/b/"},
                                                   {"/../..", "/"},
                                                   {"/_asset/x/", "/_asset/x"},
                                                   {"/style.css", "/style.css"}}) {
    EXPECT_EQ(normalizeLivePath(c.in), c.want) << c.in;
  }

  EXPECT_EQ(LiveQueryPage(nullptr).page, 1);
  for (std::string_view bad : {"abc", "0", "-3", ""}) {
    QueryParams q{{"page", {std::string(bad)}}};
    EXPECT_EQ(LiveQueryPage(&q).page, 1) << bad;
  }
  QueryParams q{{"page", {" 3 ", "5"}}, {"asof", {"2026-03-01"}}, {"snapshot", {" 20260101T000000Z "}}};
  liveQuery got = LiveQueryPage(&q);
  EXPECT_EQ(got.page, 3);
  EXPECT_EQ(got.asOf, *base::ParseRfc3339("2026-03-01T23:59:59Z"));
  EXPECT_EQ(got.snapshot, "20260101T000000Z");
  QueryParams bad_date{{"asof", {"March"}}};
  EXPECT_TRUE(LiveQueryPage(&bad_date).asOf.IsZero());

  std::string css = rewriteStylesheetLive(
      R"(<link href="site.css"><link href="./site.css"><link href="assets/site.css"><link href='site.css'>)",
      "theme/site.css", "/p");
  EXPECT_EQ(css, R"(<link href="/p/_asset/theme/site.css"><link href="/p/_asset/theme/site.css">)"
                 R"(<link href="/p/_asset/theme/site.css"><link href='site.css'>)");
}

}  // namespace
}  // namespace zar::site
