#include "site/listing.h"

#include <gtest/gtest.h>

namespace zar::site {
namespace {

CollectDoc listedDoc(std::string path, std::string title = "", std::map<std::string, json::Value> values = {}) {
  CollectDoc d;
  d.Path = std::move(path);
  d.Title = std::move(title);
  d.Values = std::move(values);
  return d;
}

std::vector<std::string> paths(const std::vector<CollectDoc>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.Path);
  return out;
}

TEST(Listing, ValueStringsByKind) {
  using V = json::Value;
  std::map<std::string, V> values = {
      {"int", V(3)},
      {"float", V(3.5)},
      {"big", V(1000000)},
      {"small", V(0.00001)},
      {"year", V(2024)},
      {"yes", V(true)},
      {"null", V(nullptr)},
      {"text", V("")},
      {"spaces", V("  ")},
      {"texts", V(V::Array{V("a"), V("")})},
      {"mixed", V(V::Array{V("a"), V(1), V("")})},
  };
  struct Case {
    const char* key;
    std::vector<std::string> want;
  } cases[] = {
      {"int", {"3"}},     {"float", {"3.5"}},     {"big", {"1e+06"}},       {"small", {"1e-05"}},
      {"year", {"2024"}}, {"yes", {"true"}},      {"null", {}},             {"missing", {}},
      {"text", {}},       {"spaces", {"  "}},     {"texts", {"a", ""}},     {"mixed", {"a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(valueStrings(values, c.key), c.want) << c.key;
}

TEST(Listing, FacetsOfADocument) {
  CollectDoc d = listedDoc("a.article", "A",
                     {{"published", json::Value("2024-03-01")},
                      {"tags", json::Value(json::Value::Array{json::Value("x"), json::Value("x")})},
                      {"series", json::Value("Trips")},
                      {"status", json::Value("May 2024")}});
  EXPECT_EQ(collectDocFacets(d, {"published", "status"}),
            (std::vector<CatalogFacet>{{"published", "2024"}, {"status", "May 2024"}}));
  EXPECT_EQ(itemFacets(d, {"tags", " series ", ""}),
            (std::vector<CatalogFacet>{{"tags", "x"}, {"tags", "x"}, {"published", "2024"}, {"status", "May 2024"},
                                       {"series", "Trips"}}));
}

TEST(Listing, SortCollectDocs) {
  auto pub = [](const char* date) { return std::map<std::string, json::Value>{{"published", json::Value(date)}}; };
  std::vector<CollectDoc> docs = {listedDoc("c", "Old", pub("2023-12-31")), listedDoc("z", "Zebra"),
                                  listedDoc("n", "New", pub("2024-05-01"))};
  sortCollectDocs(docs, "", "");
  EXPECT_EQ(paths(docs), (std::vector<std::string>{"z", "n", "c"}));

  std::vector<CollectDoc> titled = {listedDoc("b", "Same"), listedDoc("x", "apple"), listedDoc("a", "same")};
  sortCollectDocs(titled, " Title ", "ASC");
  EXPECT_EQ(paths(titled), (std::vector<std::string>{"x", "a", "b"}));
  sortCollectDocs(titled, "title", "desc");
  EXPECT_EQ(paths(titled), (std::vector<std::string>{"a", "b", "x"}));
}

TEST(Listing, PathInFolder) {
  struct Case {
    const char* path;
    const char* folder;
    bool want;
  } cases[] = {
      {"blog/a.article", "blog", true},       {"@home/blog/a.article", "blog/", true},
      {"blogs/a.article", "blog", false},     {"blog/a.article", "@media/blog", false},
      {"anything/x", "", true},               {"C:/blog/a.article", "blog", false},
      {"C:/blog/a.article", "", true},        {"@media/blog/a", "@media/blog", true},
  };
  for (const Case& c : cases) EXPECT_EQ(collectPathInFolder(c.path, c.folder), c.want) << c.path << " in " << c.folder;
}

TEST(Listing, ItemSlugsKeepEveryDocumentApart) {
  std::vector<CollectDoc> docs = {listedDoc("a/post.article"), listedDoc("b/post.article"), listedDoc("post-2.article"),
                                  listedDoc("c/post.md"),      listedDoc("?!.article"),     listedDoc("other.article")};
  EXPECT_EQ(itemSlugs(docs), (std::vector<std::string>{"post", "post-3", "post-2", "post-4", "", "other"}));
}

TEST(Listing, ListingHTML) {
  std::vector<listingLink> items = {{"Tom & Jerry", "tom/index.html", "/blog/tom/"}};
  EXPECT_EQ(listingHTML(items, {}, false),
            "<ul class=\"zar-listing\"><li><a href=\"tom/index.html\">Tom &amp; Jerry</a></li></ul>");
  std::vector<listingLink> facets = {{"x", "tags/x/index.html", "/blog/tags/x/"}, {"y", "h", "/y/"}};
  EXPECT_EQ(listingHTML(items, facets, true),
            "<nav class=\"zar-facets\"><a href=\"/blog/tags/x/\">x</a> <a href=\"/y/\">y</a> </nav>"
            "<ul class=\"zar-listing\"><li><a href=\"/blog/tom/\">Tom &amp; Jerry</a></li></ul>");
  EXPECT_EQ(listingHTML({}, {}, true), "<ul class=\"zar-listing\"></ul>");
}

TEST(Listing, PageNavigation) {
  const std::string list = "<ul class=\"zar-listing\"></ul>";
  struct Case {
    int64_t page;
    const char* nav;
  } cases[] = {
      {1, "<a href=\"/news/?page=2\">Next</a>"},
      {2, "<a href=\"/news/\">Previous</a> <a href=\"/news/?page=3\">Next</a>"},
      {3, "<a href=\"/news/?page=2\">Previous</a> "},
      {0, "<a href=\"/news/?page=2\">Next</a>"},
      {9, "<a href=\"/news/?page=2\">Previous</a> "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listingPageHTML({}, c.page, 10, 25, "/news/"), list + "<nav class=\"zar-pages\">" + c.nav + "</nav>")
        << c.page;
  }
  EXPECT_EQ(listingPageHTML({}, 1, 10, 10, "/news/"), list);
  EXPECT_EQ(listingPageHTML({}, 1, 0, 10, "/news/"), list);
  EXPECT_EQ(listingPageHTML({}, 1, 1, 2, "/a&b/"),
            list + "<nav class=\"zar-pages\"><a href=\"/a&amp;b/?page=2\">Next</a></nav>");
}

TEST(Listing, Siblings) {
  listingLink prev{"One", "one/index.html", "/blog/one/"};
  listingLink next{"Two \"2\"", "two/index.html", "/blog/two/"};
  EXPECT_EQ(siblingsHTML(nullptr, nullptr), "");
  EXPECT_EQ(siblingsHTML(nullptr, &next),
            "<nav class=\"zar-siblings\"><a class=\"zar-next\" rel=\"next\" href=\"/blog/two/\">"
            "Two &#34;2&#34;</a></nav>");
  EXPECT_EQ(siblingsHTML(&prev, &next),
            "<nav class=\"zar-siblings\"><a class=\"zar-prev\" rel=\"prev\" href=\"/blog/one/\">One</a> "
            "<a class=\"zar-next\" rel=\"next\" href=\"/blog/two/\">Two &#34;2&#34;</a></nav>");
}

TEST(Listing, QueryPage) {
  struct Case {
    const char* in;
    int64_t page;
    bool beyond;
  } cases[] = {{"2", 2, true}, {" 1 ", 1, false}, {"-3", 1, false}, {"x", 1, false}, {"", 1, false},
               {"2x", 1, false}, {"99999999999999999999", 1, false}};
  for (const Case& c : cases) {
    pageParam p = queryPage(c.in);
    EXPECT_EQ(p.page, c.page) << c.in;
    EXPECT_EQ(p.beyond_first, c.beyond) << c.in;
  }
}

}  // namespace
}  // namespace zar::site
