// The player server's kept export and pages over a real compiled site: every change on
// disk shows at the next request, the answers kept are a fresh player's, and the
// bounds hold however many paths are asked for.
#include "app/site/kept_plays.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "../site/siteproject.h"
#include "base/sqlite.h"
#include "site/catalog.h"
#include "site/compile.h"

namespace zar::app {
namespace {

using site::testing::SiteProject;

class KeptPlays : public ::testing::Test {
 protected:
  void SetUp() override {
    p.Article("posts/first.article", "First", "2024-03-01", "Alpha words.");
    p.Article("posts/second.article", "Second", "2024-11-30", "Beta words.");
    p.Article("posts/third.article", "Third", "2023-05-01", "Gamma words.");
    writeTree("Home");
    compile();
  }

  void writeTree(std::string_view home_title) {
    p.Write("site.sitetree", std::string(R"({"root":"home","nodes":[
      {"id":"home","type":"page","title":")") + std::string(home_title) + R"("},
      {"id":"about","type":"page","parent":"home","title":"About"},
      {"id":"news","type":"page","parent":"home","title":"News",
       "slots":{"body":{"query":{"from":"blog","limit":1}}}},
      {"id":"blog","type":"collection","parent":"home","title":"Blog"}]})");
  }

  void compile() {
    auto res = site::Compile(p.Root(), p.Options());
    ASSERT_TRUE(res.has_value()) << res.error().Message();
  }

  site::QueryParams parse(std::string_view query) const {
    site::QueryParams params;
    for (const std::string& pair : base::Split(query, "&")) {
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      params[pair.substr(0, eq)].push_back(eq == std::string::npos ? "" : pair.substr(eq + 1));
    }
    return params;
  }

  // The answer through the kept export, which must take the request.
  site::LiveResult play(std::string_view path, std::string_view query = {}) {
    auto r = kept.Play("site", path, query, [&] { return parse(query); });
    EXPECT_TRUE(r.has_value()) << path;
    if (!r) return {};
    EXPECT_TRUE(r->has_value()) << path << ": " << r->error().Message();
    return *r ? **r : site::LiveResult{};
  }

  // The answer of a player opened for this request alone, as every request had before.
  site::LiveResult fresh(std::string_view path, std::string_view query = {}) {
    auto player = site::OpenPlayer(p.Root(), "site");
    EXPECT_TRUE(player.has_value());
    if (!player) return {};
    auto r = (*player)->Play(path, parse(query));
    EXPECT_TRUE(r.has_value()) << path;
    return r ? *r : site::LiveResult{};
  }

  void expectSame(const site::LiveResult& got, const site::LiveResult& want, std::string_view what) {
    EXPECT_EQ(got.HTML, want.HTML) << what;
    EXPECT_EQ(got.ContentType, want.ContentType) << what;
    EXPECT_EQ(got.Status, want.Status) << what;
    EXPECT_EQ(got.NoIndex, want.NoIndex) << what;
    EXPECT_EQ(got.File, want.File) << what;
  }

  // The export-relative bundle file of a page, as the catalogue names it.
  std::string bundleFile(std::string_view url, bool chrome) {
    auto player = site::OpenPlayer(p.Root(), "site");
    EXPECT_TRUE(player.has_value());
    auto row = (*player)->Catalog().byPath(url);
    EXPECT_TRUE(row.has_value()) << url;
    return row ? "site/" + (chrome ? row->Chrome : row->Fragment) : "";
  }

  static void writeInPlace(const std::string& abs, std::string_view text) {
    std::ofstream f(abs, std::ios::binary | std::ios::trunc);
    f << text;
  }

  SiteProject p;
  keptPlays kept{p.Root()};
};

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST_F(KeptPlays, EveryChangeOnDiskShowsAtTheNextRequest) {
  struct Change {
    std::string what;
    std::string url;
    std::function<void()> make;
    std::string seen;  // a part of the page only the changed export gives
  };
  const std::string chrome = bundleFile("/about/", true);
  const std::string fragment = bundleFile("/about/", false);
  std::vector<Change> changes = {
      {"chrome replaced", "/about/",
       [&] { p.Write(chrome, "<!-- replaced chrome -->" + p.Read(chrome)); }, "<!-- replaced chrome -->"},
      {"chrome edited in place", "/about/",
       [&] { writeInPlace(p.Path(chrome), "<!-- edited chrome -->" + p.Read(chrome)); }, "<!-- edited chrome -->"},
      {"fragment edited in place", "/about/",
       [&] {
         std::string text = p.Read(fragment);
         size_t at = text.find("\"About\"");
         ASSERT_NE(at, std::string::npos) << text;
         writeInPlace(p.Path(fragment), text.replace(at, 7, "\"Edited about\""));
       },
       "<title>Edited about</title>"},
      {"catalogue edited", "/blog/",
       [&] {
         auto conn = base::sqlite::Conn::Open(site::catalogAbs(p.Path("site")), {.wal = false});
         ASSERT_TRUE(conn.has_value());
         ASSERT_TRUE(conn->Exec("UPDATE pages SET title = 'Renamed news' WHERE path = '/news/'"));
       },
       "Renamed news"},
      {"recompiled with a new title", "/", [&] { writeTree("Welcome"), compile(); }, "<title>Welcome</title>"},
      {"recompiled with an edited layout", "/about/",
       [&] {
         std::string layout = p.Read("_zar/layouts/default.html");
         size_t at = layout.find("</body>");
         ASSERT_NE(at, std::string::npos);
         p.Write("_zar/layouts/default.html", layout.insert(at, "<footer>new layout</footer>"));
         compile();
       },
       "<footer>new layout</footer>"},
  };
  for (const Change& c : changes) {
    site::LiveResult before = play(c.url);
    ASSERT_EQ(play(c.url).HTML, before.HTML) << c.what;
    ASSERT_GT(kept.pages(), 0u) << c.what;
    EXPECT_FALSE(has(before.HTML, c.seen)) << c.what;
    c.make();
    site::LiveResult after = play(c.url);
    EXPECT_TRUE(has(after.HTML, c.seen)) << c.what << ": " << after.HTML;
    expectSame(after, fresh(c.url), c.what);
    expectSame(play(c.url), after, c.what);
  }
}

TEST_F(KeptPlays, KeptAnswersAreAFreshPlayersAndOnlyPagesAreKept) {
  for (std::string_view query : {"", "page=2", "page=3", "x=1"}) {
    for (std::string_view url : {"/", "/about/", "/news/", "/blog/", "/blog/first/"}) {
      site::LiveResult first = play(url, query);
      expectSame(first, fresh(url, query), std::string(url) + "?" + std::string(query));
      expectSame(play(url, query), first, std::string(url) + "?" + std::string(query));
    }
  }
  const size_t pages = kept.pages();
  EXPECT_EQ(pages, 20u);
  // Files, fixed texts, searches and the not-found page are answered, never kept.
  for (std::string_view url : {"/assets/default.css", "/robots.txt", "/search", "/nowhere/"}) {
    expectSame(play(url, "q=alpha"), fresh(url, "q=alpha"), url);
  }
  EXPECT_EQ(kept.pages(), pages);
  // A folder inside an export, or none, is left to the caller.
  ASSERT_TRUE(base::MkdirAll(p.Path("site/about/inner"), 0755));
  EXPECT_FALSE(kept.Play("site/about", "/", "", [] { return site::QueryParams{}; }).has_value());
  EXPECT_FALSE(kept.Play("nothing", "/", "", [] { return site::QueryParams{}; }).has_value());
}

// A file may get a second name after its page was kept and change through that name,
// outside every watched folder: the change shows all the same.
TEST_F(KeptPlays, ChangesThroughAnotherNameShow) {
  const std::string fragment = bundleFile("/about/", false);
  EXPECT_TRUE(has(play("/about/").HTML, "<title>About</title>"));
  EXPECT_TRUE(has(play("/about/").HTML, "<title>About</title>"));
  ASSERT_GT(kept.pages(), 0u);
  ASSERT_EQ(::link(p.Path(fragment).c_str(), p.Path("elsewhere.json").c_str()), 0);
  std::string text = p.Read(fragment);
  size_t at = text.find("\"About\"");
  ASSERT_NE(at, std::string::npos);
  writeInPlace(p.Path("elsewhere.json"), text.replace(at, 7, "\"Linked about\""));
  EXPECT_TRUE(has(play("/about/").HTML, "<title>Linked about</title>"));

  EXPECT_TRUE(has(play("/about/").HTML, ">News<"));
  ASSERT_EQ(::link(site::catalogAbs(p.Path("site")).c_str(), p.Path("elsewhere.sqlite").c_str()), 0);
  {
    auto conn = base::sqlite::Conn::Open(p.Path("elsewhere.sqlite"), {.wal = false});
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Exec("UPDATE pages SET title = 'Linked news' WHERE path = '/news/'"));
  }
  site::LiveResult about = play("/about/");
  EXPECT_TRUE(has(about.HTML, ">Linked news<")) << about.HTML;
  expectSame(about, fresh("/about/"), "catalogue through another name");

  // A stamp with a second name keeps nothing: the caller opens the export itself until
  // a compile writes the stamp anew.
  ASSERT_EQ(::link(p.Path("site/.zar-compile.json").c_str(), p.Path("stamp-elsewhere.json").c_str()), 0);
  writeInPlace(p.Path("stamp-elsewhere.json"), p.Read("stamp-elsewhere.json") + "\n");
  EXPECT_FALSE(kept.Play("site", "/", "", [] { return site::QueryParams{}; }).has_value());
  EXPECT_FALSE(kept.Play("site", "/", "", [] { return site::QueryParams{}; }).has_value());
  EXPECT_EQ(kept.pages(), 0u);
  compile();
  EXPECT_TRUE(has(play("/").HTML, "<title>Home</title>"));
  EXPECT_GT(kept.pages(), 0u);
}

TEST_F(KeptPlays, PathsBeyondTheBoundStillAnswerRight) {
  std::map<std::string, site::LiveResult> want;
  for (std::string_view n : {"1", "2", "3"}) want[std::string(n)] = fresh("/news/", "page=" + std::string(n));
  for (size_t i = 0; i < keptPlays::kMaxPages + 500; ++i) {
    std::string n = std::to_string(i % 3 + 1);
    std::string query = "page=" + n + "&n=" + std::to_string(i);
    expectSame(play("/news/", query), want[n], query);
    ASSERT_LE(kept.pages(), keptPlays::kMaxPages);
    ASSERT_LE(kept.bytes(), keptPlays::kMaxBytes);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(kept.pages(), 0u);
  // The answers kept before the bound was passed went with it, never served for
  // another query.
  for (std::string_view n : {"1", "2", "3"}) expectSame(play("/news/", "page=" + std::string(n)), want[std::string(n)], n);
}

}  // namespace
}  // namespace zar::app
