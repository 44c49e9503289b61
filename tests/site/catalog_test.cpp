#include "site/catalog.h"

#include <gtest/gtest.h>

#include "base/sqlite.h"
#include "files/index/errors.h"
#include "../support/tempdir.h"

namespace zar::site {
namespace {

namespace sql = base::sqlite;

CatalogPage item(std::string id, std::string source, int64_t ord, std::vector<CatalogFacet> facets = {}) {
  CatalogPage p;
  p.ID = "blog/" + id;
  p.Path = "/blog/" + id + "/";
  p.Title = id;
  p.Kind = "item";
  p.Collection = "blog";
  p.Source = std::move(source);
  p.Ord = ord;
  p.Facets = std::move(facets);
  return p;
}

CatalogPage page(std::string id, std::string kind = "page", bool menu = true) {
  CatalogPage p;
  p.ID = id;
  p.Path = id.empty() ? "/" : "/" + id + "/";
  p.Title = id;
  p.Kind = std::move(kind);
  p.Menu = menu;
  return p;
}

std::vector<std::string> ids(const std::vector<CatalogPage>& pages) {
  std::vector<std::string> out;
  for (const auto& p : pages) out.push_back(p.ID);
  return out;
}

// The file as any other program sees it, without the catalogue's own settings.
sql::Conn rawRead(const std::string& out) {
  sql::OpenOptions o;
  o.mode = sql::OpenMode::ReadOnly;
  auto conn = sql::Conn::Open(catalogAbs(out), o);
  EXPECT_TRUE(conn.has_value());
  return std::move(*conn);
}

TEST(Catalog, WrittenInRollbackJournalModeAndRecreatedEmpty) {
  zar::testing::TempDir dir;
  std::string out = dir / "site";
  {
    auto cat = openCatalogWrite(out);
    ASSERT_TRUE(cat.has_value()) << cat.error().Message();
    ASSERT_TRUE((*cat)->put("Welcome home", page("")));
    ASSERT_TRUE((*cat)->put("", item("first", "posts/first.article", 0)));
    ASSERT_TRUE((*cat)->setMeta("blog/first", "2024-05-01", "", 3));
    // The tree's own reads see its writes before they are committed.
    auto all = (*cat)->all();
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), 2u);
    ASSERT_TRUE((*cat)->Close());
  }
  EXPECT_FALSE(base::Exists(catalogAbs(out) + "-wal"));
  EXPECT_FALSE(base::Exists(catalogAbs(out) + "-journal"));
  {
    sql::Conn raw = rawRead(out);
    auto mode = raw.Prepare("pragma journal_mode");
    ASSERT_TRUE(mode.has_value());
    ASSERT_TRUE(*mode->Step());
    EXPECT_EQ(mode->Text(0), "delete");
    auto rows = raw.Prepare("select path,kind,ord from pages order by path");
    ASSERT_TRUE(rows.has_value());
    std::vector<std::string> got;
    while (*rows->Step()) got.push_back(rows->Text(0) + " " + rows->Text(1) + " " + rows->Text(2));
    EXPECT_EQ(got, (std::vector<std::string>{"/ page 0", "/blog/first/ item 3"}));
  }
  auto again = openCatalogWrite(out);
  ASSERT_TRUE(again.has_value());
  auto all = (*again)->all();
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
}

TEST(Catalog, ReadOfMissingCatalogueNamesTheExport) {
  zar::testing::TempDir dir;
  auto cat = openCatalogRead(dir / "nothing");
  ASSERT_FALSE(cat.has_value());
  EXPECT_EQ(cat.error().Message(), "site: no catalog in " + (dir / "nothing") + " (compile a bundle first)");
}

TEST(Catalog, LookupByPathMenuAndNullColumns) {
  zar::testing::TempDir dir;
  std::string out = dir / "site";
  {
    auto cat = openCatalogWrite(out, catalogCommits::perStatement);
    ASSERT_TRUE(cat.has_value());
    ASSERT_TRUE((*cat)->put("", page("blog", "listing")));
    ASSERT_TRUE((*cat)->put("", page("about")));
    ASSERT_TRUE((*cat)->put("", page("hidden", "page", false)));
    ASSERT_TRUE((*cat)->put("", item("a", "posts/a.article", 1, {{"tags", "x"}, {"", "dropped"}, {"tags", "b"}})));
    // A repeated path is refused.
    EXPECT_FALSE((*cat)->put("", page("about")));
    ASSERT_TRUE((*cat)->Close());
  }
  {
    // Another tool may leave the nullable columns NULL.
    auto raw = sql::Conn::Open(catalogAbs(out), {.wal = false});
    ASSERT_TRUE(raw.has_value());
    ASSERT_TRUE(raw->Exec("INSERT INTO pages(id, path, title, kind) VALUES('odd', '/odd/', 'Odd', 'page')"));
  }
  auto cat = openCatalogRead(out);
  ASSERT_TRUE(cat.has_value());
  for (const char* url : {"/about", "about", "about/", "/about/"}) {
    auto p = (*cat)->byPath(url);
    ASSERT_TRUE(p.has_value()) << url;
    EXPECT_EQ(p->ID, "about");
  }
  auto none = (*cat)->byPath("/about/index.html");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(files::ErrNotFound));

  auto a = (*cat)->byPath("/blog/a/");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Facets, (std::vector<CatalogFacet>{{"tags", "b"}, {"tags", "x"}}));
  auto odd = (*cat)->byPath("/odd/");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->Collection, "");
  EXPECT_EQ(odd->Published, "");

  auto menu = (*cat)->menu();
  ASSERT_TRUE(menu.has_value());
  EXPECT_EQ(ids(*menu), (std::vector<std::string>{"blog", "about"}));
}

TEST(Catalog, SearchFoldsDiacriticsAndSkipsListings) {
  zar::testing::TempDir dir;
  std::string out = dir / "site";
  {
    auto cat = openCatalogWrite(out);
    ASSERT_TRUE(cat.has_value());
    ASSERT_TRUE((*cat)->put("We met at the cafe by the river", page("visit")));
    ASSERT_TRUE((*cat)->put("Crème brûlée recipes", item("dessert", "d.article", 1)));
    ASSERT_TRUE((*cat)->put("cafe listing text", page("blog", "listing")));
    CatalogPage untitled = page("empty");
    untitled.Title = "";
    ASSERT_TRUE((*cat)->put("   ", untitled));
    for (int i = 0; i < 60; ++i) ASSERT_TRUE((*cat)->put("common word", page("p" + std::to_string(100 + i))));
    ASSERT_TRUE((*cat)->Close());
  }
  auto cat = openCatalogRead(out);
  ASSERT_TRUE(cat.has_value());
  auto hits = (*cat)->search("Café", 10);
  ASSERT_TRUE(hits.has_value()) << hits.error().Message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].ID, "visit");
  EXPECT_EQ((*hits)[0].Snippet, "We met at the cafe by the river");
  hits = (*cat)->search("creme brulee", 10);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Path, "/blog/dessert/");

  {
    sql::Conn raw = rawRead(out);
    auto fts_rows = raw.Prepare("select count(*) from pages_fts");
    ASSERT_TRUE(fts_rows.has_value() && *fts_rows->Step());
    EXPECT_EQ(fts_rows->Int64(0), 63);  // the untitled page with blank text has none
  }

  for (int64_t limit : {0, 500}) {
    hits = (*cat)->search("common", limit);
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(hits->size(), 50u) << limit;
  }
  hits = (*cat)->search("common", 100);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->size(), 60u);
}

TEST(Catalog, SearchWithoutWordsTouchesNothing) {
  zar::testing::TempDir dir;
  std::string out = dir / "site";
  dir.Write("site/_bundle/catalog.sqlite", "this is not a database, only text of enough length to be read");
  auto cat = openCatalogRead(out);
  ASSERT_TRUE(cat.has_value());
  auto hits = (*cat)->search("?!?", 10);
  ASSERT_TRUE(hits.has_value());
  EXPECT_TRUE(hits->empty());
  EXPECT_FALSE((*cat)->search("word", 10).has_value());
}

TEST(Catalog, QueryItemsFolderFiltersAndOrder) {
  zar::testing::TempDir dir;
  auto cat = openCatalogWrite(dir / "site");
  ASSERT_TRUE(cat.has_value());
  ASSERT_TRUE((*cat)->put("", item("a", "posts", 7, {{"tags", "x"}})));
  ASSERT_TRUE((*cat)->put("", item("b", "posts/b.article", 10, {{"tags", "y"}})));
  ASSERT_TRUE((*cat)->put("", item("c", "postscript/c.article", 2, {{"tags", "x"}})));
  ASSERT_TRUE((*cat)->put("", item("d", "posts/deep/d.article", 10, {{"tags", "x"}})));
  CatalogPage other = item("e", "posts/e.article", 1);
  other.Collection = "news";
  ASSERT_TRUE((*cat)->put("", other));

  auto run = [&](ListingQuery q) {
    auto got = (*cat)->queryItems(q);
    EXPECT_TRUE(got.has_value());
    return got ? ids(*got) : std::vector<std::string>{};
  };
  ListingQuery q;
  EXPECT_TRUE(run(q).empty());  // no from
  q.From = "blog";
  // Descending ord by default; ords compare as numbers; equal ords by path.
  EXPECT_EQ(run(q), (std::vector<std::string>{"blog/b", "blog/d", "blog/a", "blog/c"}));
  q.Order = " ASC ";
  EXPECT_EQ(run(q), (std::vector<std::string>{"blog/c", "blog/a", "blog/b", "blog/d"}));
  q.Order = "";
  q.Folder = "posts/";
  EXPECT_EQ(run(q), (std::vector<std::string>{"blog/b", "blog/d", "blog/a"}));
  q.Where = {{"tags", "   "}};
  EXPECT_EQ(run(q).size(), 3u);
  q.Where = {{"tags", "x"}};
  EXPECT_EQ(run(q), (std::vector<std::string>{"blog/d", "blog/a"}));
  q.Where = {{"series", "x"}};
  EXPECT_TRUE(run(q).empty());
  // Equal sort keys keep ord ascending, also in a descending sort.
  q.Where.clear();
  q.Folder.clear();
  q.Sort = "Published";
  EXPECT_EQ(run(q), (std::vector<std::string>{"blog/c", "blog/a", "blog/b", "blog/d"}));

  auto in_blog = (*cat)->items("blog", {{"tags", "x"}});
  ASSERT_TRUE(in_blog.has_value());
  EXPECT_EQ(ids(*in_blog), (std::vector<std::string>{"blog/a", "blog/c", "blog/d"}));
}

TEST(Catalog, CollectionWritesReplaceFacetsAndFlags) {
  zar::testing::TempDir dir;
  auto cat = openCatalogWrite(dir / "site");
  ASSERT_TRUE(cat.has_value());
  ASSERT_TRUE((*cat)->put("", item("a", "a.article", 0, {{"tags", "old"}})));
  ASSERT_TRUE((*cat)->replaceItemFacets("blog/a", {{"tags", "new"}, {"", ""}}));
  ASSERT_TRUE((*cat)->markNoIndex("blog/a", true));
  auto facets = (*cat)->pageFacets("blog/a");
  ASSERT_TRUE(facets.has_value());
  EXPECT_EQ(*facets, (std::vector<CatalogFacet>{{"", ""}, {"tags", "new"}}));
  auto p = (*cat)->byPath("/blog/a/");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->NoIndex);
}

TEST(CatalogText, SharedRules) {
  struct Case {
    std::string (*fn)(std::string_view);
    const char* in;
    const char* want;
  } cases[] = {
      {canonURL, "blog", "/blog/"},
      {canonURL, "/blog/first-post", "/blog/first-post/"},
      {canonURL, "/a/../b/", "/b/"},
      {canonURL, "", "/"},
      {canonURL, " . ", "/"},
      {itemStem, "notes/First Post.article", "First Post"},
      {itemStem, "archive.tar.gz", "archive.tar"},
      {itemStem, "folder/", "folder"},
      {itemStem, "", ""},
      {safePathSeg, "First Post!", "First-Post"},
      {safePathSeg, "Ünïcode 2", "Ünïcode-2"},
      {safePathSeg, "a/b\\c", "a-b-c"},
      {safePathSeg, "../x", "-x"},
      {safePathSeg, "a..b", "ab"},
      {safePathSeg, "a  b", "a--b"},
      {safePathSeg, "?!", ""},
      {safePathSeg, ".?.", ""},
      {safePathSeg, " . ", ""},
      {safePathSeg, "a.?.b", "a..b"},
      {stripTags, "<p>Tom &amp; <b\nclass=\"x\">Jerry</b></p>\n\n<br/>&#233;t&eacute; &#x41; &bogus;",
       "Tom & Jerry été A &bogus;"},
      {stripTags, "<style>\nmain { display: flex }\n</style><p>Seen</p><script type=\"module\">let a = 1 && 2;</script>",
       "Seen"},
      {stripTags, "a<STYLE media=print>b</Style >c<!-- d <p>e</p> -->f<scripts>g</scripts>", "a c f g"},
      {stripTags, "kept<script>if (a < b) { open() }", "kept"},
      {stripTags, "x<!-- never closed <p>y</p>", "x"},
      {stripTags, "1 < 2 <b>bold</b> and 3 < 4", "1 bold and 3 < 4"},
      {stripTags, "\xff<b>x</b>y", "\xff x y"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.in;

  struct Facet {
    const char* key;
    const char* in;
    const char* want;
  } facets[] = {
      {"published", "2024-05-01", "2024"}, {"published", "20240501", "2024"}, {"published", "123", "123"},
      {"published", "99", "99"},           {"published", "May 2024", "May 2024"}, {"published", "  ", ""},
      {"tags", " 2024-05-01 ", "2024-05-01"},
  };
  for (const Facet& f : facets) EXPECT_EQ(facetValue(f.key, f.in), f.want) << f.key << " " << f.in;

  EXPECT_EQ(ftsMatchQuery("?!?"), "");
  EXPECT_EQ(ftsMatchQuery("say \"hi\", café-2"), "\"say\" \"hi\" \"café\" \"2\"");
  EXPECT_EQ(catalogURI("/a b/50%?#\\x"), "file:/a b/50%25%3f%23\\x");
}

// Deferred writes are made in their order; a read sees every write queued before it; a
// failed write is told by the writes after it and by settle, and nothing queued after it
// is made; the file then holds what the same writes one by one would have left.
TEST(Catalog, DeferredWritesKeepTheirOrderAndStopAtTheFirstFailure) {
  zar::testing::TempDir dir;
  auto cat = openCatalogWrite(dir / "site");
  ASSERT_TRUE(cat.has_value()) << cat.error().Message();
  catalog& c = **cat;
  c.deferWrites();
  ASSERT_TRUE(c.put("first words", item("a", "posts/a.article", 0)));
  ASSERT_TRUE(c.setMeta("blog/a", "2024-05-01", "", 1));
  ASSERT_TRUE(c.replaceItemFacets("blog/a", {{"tags", "x"}}));
  auto a = c.byPath("/blog/a/");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->Ord, 1);
  EXPECT_EQ(c.written(), 3u);

  CatalogPage twin = item("b", "posts/b.article", 0);
  twin.Path = "/blog/a/";  // taken: the insert fails
  ASSERT_TRUE(c.put("", twin));
  Status later = {};
  for (int i = 0; i < 50 && later; ++i) later = c.put("", item("c" + std::to_string(i), "", 0));
  Status settled = c.settle();
  ASSERT_FALSE(settled);
  EXPECT_NE(settled.error().Message().find("UNIQUE"), std::string::npos) << settled.error().Message();
  EXPECT_EQ(c.written(), 3u);
  auto all = c.all();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"blog/a"}));
  EXPECT_TRUE(c.put("", page("about")));  // written at once again
  EXPECT_TRUE(c.Close());
}

}  // namespace
}  // namespace zar::site
