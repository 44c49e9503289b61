#include "site/slots.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "../support/tempdir.h"

namespace zar::site {
namespace {

CollectDoc slotDoc(std::string path, std::string title, std::string published = "") {
  CollectDoc d;
  d.Path = std::move(path);
  d.Title = std::move(title);
  if (!published.empty()) d.Values["published"] = json::Value(published);
  return d;
}

// A tree with one collection of articles under posts/, listed by title, any status.
files::SiteTree tree(std::string_view home_slots, std::string_view place = "") {
  std::string text = R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home","slots":)" +
                     std::string(home_slots) + (place.empty() ? "" : ",\"place\":" + std::string(place)) + R"(},
      {"id":"blog","type":"collection","parent":"home",
       "collect":{"status":"*","folder":"posts","sort":"title","order":"asc"}},
      {"id":"about","type":"page","title":"About","parent":"home"}]})";
  auto t = files::ParseSiteTree(text);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Message());
  return t ? *t : files::SiteTree{};
}

std::string ul(const std::vector<std::pair<std::string, std::string>>& links) {
  std::string out = "<ul class=\"zar-listing\">";
  for (const auto& [href, title] : links) out += "<li><a href=\"" + href + "\">" + title + "</a></li>";
  return out + "</ul>";
}

struct Hook {
  std::vector<CollectDoc> docs;
  std::vector<CollectQuery> asked;
  ListDocsFunc fn() {
    return [this](const CollectQuery& q) -> Result<std::vector<CollectDoc>> {
      asked.push_back(q);
      return docs;
    };
  }
};

TEST(SlotQuery, NormalisedFromTheSlot) {
  EXPECT_EQ(listingQueryFromSlot(nullptr).Limit, 0);
  files::SiteTreeSlotQuery s;
  s.From = " blog ";
  s.Folder = "\\posts\\";
  s.Sort = " Title ";
  s.Where = {{" tags ", " x "}, {"", "y"}, {"series", "  "}};
  for (int64_t limit : {0, -4}) {
    s.Limit = limit;
    ListingQuery q = listingQueryFromSlot(&s);
    EXPECT_EQ(q.Limit, 12);
    EXPECT_EQ(q.From, "blog");
    EXPECT_EQ(q.Folder, "posts");
    EXPECT_EQ(q.Sort, "Title");
    EXPECT_EQ(q.Where, (std::map<std::string, std::string>{{"tags", "x"}}));
  }
  files::SiteTreeSlotQuery only_from;
  only_from.From = "blog";
  EXPECT_EQ(*json::Encode(listingQueryFromSlot(&only_from)), R"({"from":"blog","limit":12})");
}

TEST(SlotQuery, PicksInheritFromTheCollection) {
  files::SiteTree t = tree("{}");
  NodeTable nodes = nodeTable(*t.Nodes);
  Hook hook;
  files::SiteTreeSlotQuery pick;
  pick.From = "blog";
  ListingQuery q = resolveListingQuery(&pick, &nodes);
  EXPECT_EQ(q.Type, "article");
  EXPECT_EQ(q.Status, "");
  EXPECT_EQ(q.Folder, "posts");
  EXPECT_EQ(q.Sort, "title");
  EXPECT_EQ(q.Order, "asc");
  // The inherited empty status means published; only the pick's own "*" means any.
  ASSERT_TRUE(listQueryDocs(hook.fn(), {}, q));
  pick.Status = "*";
  ASSERT_TRUE(listQueryDocs(hook.fn(), {}, resolveListingQuery(&pick, &nodes)));
  ASSERT_EQ(hook.asked.size(), 2u);
  EXPECT_EQ(hook.asked[0].Status, "published");
  EXPECT_EQ(hook.asked[0].Type, "article");
  EXPECT_EQ(hook.asked[0].Folder, "posts");
  EXPECT_EQ(hook.asked[1].Status, "");
  EXPECT_TRUE(listQueryDocs(nullptr, {}, q)->empty());
}

TEST(SlotQuery, DocumentFilters) {
  CollectDoc d = slotDoc("posts/a.article", "A", "2024-07-01");
  d.Values["tags"] = json::Value(json::Value::Array{json::Value("Travel")});
  struct Where {
    std::map<std::string, std::string> where;
    bool want;
  } wheres[] = {
      {{{"published", "2024"}}, true}, {{{"published", "2024-07"}}, false}, {{{"tags", "Travel"}}, true},
      {{{"tags", "travel"}}, false},   {{{"", "x"}, {"tags", " "}}, true},  {{{"series", "x"}}, false},
  };
  for (const Where& w : wheres) EXPECT_EQ(docMatchesWhere(d, w.where), w.want);

  base::Time day = *ParseAsOf("2024-05-01");
  EXPECT_EQ(base::FormatRfc3339(day), "2024-05-01T23:59:59Z");
  base::Time instant = *ParseAsOf(" 2024-05-01T12:00:00Z ");
  struct Dated {
    const char* published;
    base::Time as_of;
    bool want;
  } dated[] = {
      {"2024-05-01T23:59:59Z", day, true}, {"2024-05-02", day, false},          {"2024-05-01T12:00:00Z", instant, true},
      {"2024-05-01T12:00:01", instant, false}, {"May 2024", day, true},          {"", day, true},
      {"2099-01-01", {}, true},
  };
  for (const Dated& c : dated) EXPECT_EQ(publishedOK(slotDoc("p", "P", c.published), c.as_of), c.want) << c.published;
  for (const char* bad : {"", "May 2024", "2024-5-1", "2024-05-01 10:00:00"}) EXPECT_FALSE(ParseAsOf(bad)) << bad;
  EXPECT_EQ(base::FormatRfc3339(*parsePublished("2024-05-01T10:00:00+02:00")), "2024-05-01T08:00:00Z");
}

TEST(SlotPicks, SharedClaimsInPlaceOrder) {
  zar::testing::TempDir dir;
  Hook hook;
  hook.docs = {slotDoc("posts/d.article", "D"), slotDoc("posts/b.article", "B"), slotDoc("drafts/z.article", "Z"),
               slotDoc("posts/a.article", "A"), slotDoc("posts/c.article", "C")};
  const std::string slots = R"({"one":{"pick":{"from":"blog","limit":2}},"two":{"pick":{"from":"blog","limit":2}}})";
  struct Case {
    std::string slots;
    std::string place;
    std::string one;
    std::string two;
  } cases[] = {
      {slots, R"({"order":["two","one"]})", ul({{"/blog/c/", "C"}, {"/blog/d/", "D"}}),
       ul({{"/blog/a/", "A"}, {"/blog/b/", "B"}})},
      {slots, R"({"order":["two"],"dedupe":false})", ul({{"/blog/a/", "A"}, {"/blog/b/", "B"}}),
       ul({{"/blog/a/", "A"}, {"/blog/b/", "B"}})},
      // A document the page already shows is never picked.
      {R"({"main":{"file":"posts/a.article"},"one":{"pick":{"from":"blog","limit":2}},)"
       R"("two":{"pick":{"from":"blog","limit":2}}})",
       "", ul({{"/blog/b/", "B"}, {"/blog/c/", "C"}}), ul({{"/blog/d/", "D"}})},
  };
  for (const Case& c : cases) {
    files::SiteTree t = tree(c.slots, c.place);
    NodeTable nodes = nodeTable(*t.Nodes);
    slotPicks got = evalSlotPicks(dir.Path(), "t.sitetree", &nodes, hook.fn(), nullptr, nodes.at("home"), {}, "");
    EXPECT_TRUE(got.warnings.empty());
    EXPECT_EQ(got.html["one"], c.one) << c.place;
    EXPECT_EQ(got.html["two"], c.two) << c.place;
    EXPECT_FALSE(got.html.contains("main"));
  }
}

TEST(SlotPicks, LinksRenderingAndWarnings) {
  Hook hook;
  hook.docs = {slotDoc("posts/a.article", "A"), slotDoc("posts/?!.article", ""),
               slotDoc("posts/late.article", "Late", "2030-01-01")};
  files::SiteTree t = tree("{}");
  NodeTable nodes = nodeTable(*t.Nodes);
  auto pick = [&](std::string json, RenderDocFunc render = nullptr, std::string prefix = "") {
    files::SiteTreeSlotQuery q;
    EXPECT_TRUE(json::Decode(json, q));
    std::set<std::string> claimed;
    return fillPick("t.sitetree", "home", q, "side", &nodes, hook.fn(), render, *ParseAsOf("2024-05-01"), prefix,
                    claimed, true);
  };
  // Untitled documents show their file name; a name with no usable character links to the listing.
  EXPECT_EQ(pick(R"({"from":"blog"})").html, ul({{"/blog/", "?!.article"}, {"/blog/a/", "A"}}));
  EXPECT_EQ(pick(R"({"from":"blog"})", nullptr, "/live/site").html,
            ul({{"/live/site/blog/", "?!.article"}, {"/live/site/blog/a/", "A"}}));

  RenderDocFunc render = [](std::string_view path) -> Result<std::string> {
    if (path == "posts/?!.article") return std::string("<article>rendered</article>");
    return Fail("cannot render");
  };
  EXPECT_EQ(pick(R"({"from":"blog","limit":1})", render).html, "<article>rendered</article>");
  EXPECT_EQ(pick(R"({"from":"blog","limit":1,"sort":"title","order":"desc"})", render).html,
            ul({{"/blog/a/", "A"}}));

  struct Warn {
    const char* pick;
    const char* warning;
  } warns[] = {
      {R"({"limit":2})", "t.sitetree: home slot side pick has no from (empty)"},
      {R"({"from":"about"})", "t.sitetree: home slot side pick from about is not a collection"},
      {R"({"from":"ghost"})", "t.sitetree: home slot side pick from ghost is not a collection"},
  };
  for (const Warn& w : warns) {
    pickResult r = pick(w.pick);
    EXPECT_EQ(r.html, "");
    EXPECT_EQ(r.warnings, (std::vector<std::string>{w.warning}));
  }
  Hook failing;
  files::SiteTreeSlotQuery q;
  q.From = "blog";
  std::set<std::string> claimed;
  pickResult r = fillPick("t.sitetree", "home", q, "side", &nodes,
                          [](const CollectQuery&) -> Result<std::vector<CollectDoc>> { return Fail("index closed"); },
                          nullptr, {}, "", claimed, true);
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"t.sitetree: home slot side pick: index closed"}));
}

TEST(SlotPicks, SameFileNameInTwoFoldersLinksToTwoItems) {
  Hook hook;
  hook.docs = {slotDoc("posts/y/post.article", "Second"), slotDoc("posts/x/post.article", "First")};
  files::SiteTree t = tree("{}");
  NodeTable nodes = nodeTable(*t.Nodes);
  // The collection lists by title ascending, so First keeps the plain segment, whatever
  // order the pick shows them in.
  for (const char* order : {"asc", "desc"}) {
    files::SiteTreeSlotQuery q;
    q.From = "blog";
    q.Order = order;
    std::set<std::string> claimed;
    pickResult r = fillPick("t.sitetree", "home", q, "side", &nodes, hook.fn(), nullptr, {}, "", claimed, true);
    std::vector<std::pair<std::string, std::string>> want = {{"/blog/post/", "First"}, {"/blog/post-2/", "Second"}};
    if (std::string_view(order) == "desc") std::swap(want[0], want[1]);
    EXPECT_EQ(r.html, ul(want)) << order;
  }
}

TEST(SlotQueries, FirstPageFromTheCatalogue) {
  zar::testing::TempDir dir;
  auto cat = openCatalogWrite(dir / "site");
  ASSERT_TRUE(cat.has_value());
  for (int i = 1; i <= 15; ++i) {
    CatalogPage p;
    p.ID = "blog/p" + std::to_string(i);
    p.Path = "/" + p.ID + "/";
    p.Title = "P" + std::to_string(i);
    p.Kind = "item";
    p.Collection = "blog";
    p.Ord = i;
    ASSERT_TRUE((*cat)->put("", p));
  }
  files::SiteTree t = tree("{}");
  files::SiteTreeNode news;
  ASSERT_TRUE(json::Decode(R"({"id":"news","type":"page","slots":{
      "latest":{"query":{"from":"blog","limit":10}},"short":{"query":{"from":"blog","limit":3,"order":"asc"}},
      "bad":{"query":{"from":"about"}},"none":{"query":{"limit":3}}}})",
                           news));
  t.Nodes->push_back(news);
  NodeTable nodes = nodeTable(*t.Nodes);
  slotQueries got = evalSlotQueries("t.sitetree", "home", **cat, &nodes, nodes.at("news"));
  EXPECT_EQ(got.warnings, (std::vector<std::string>{"t.sitetree: news slot bad from about is not a collection",
                                                    "t.sitetree: news slot none query has no from (empty listing)"}));
  ASSERT_TRUE(got.html && got.queries);
  std::vector<std::pair<std::string, std::string>> latest;
  for (int i = 15; i >= 6; --i) latest.push_back({"/blog/p" + std::to_string(i) + "/", "P" + std::to_string(i)});
  EXPECT_EQ((*got.html)["latest"], ul(latest) + "<nav class=\"zar-pages\"><a href=\"/news/?page=2\">Next</a></nav>");
  EXPECT_TRUE((*got.html)["short"].starts_with(ul({{"/blog/p1/", "P1"}, {"/blog/p2/", "P2"}, {"/blog/p3/", "P3"}})));
  EXPECT_EQ((*got.html)["bad"], ul({}));
  EXPECT_EQ((*got.html)["none"], ul({}));
  EXPECT_EQ(got.queries->size(), 4u);
  EXPECT_EQ(*json::Encode(got.queries->at("none")), R"({"limit":3})");

  files::SiteTreeNode plain;
  plain.ID = "plain";
  slotQueries nothing = evalSlotQueries("t.sitetree", "home", **cat, &nodes, plain);
  EXPECT_FALSE(nothing.html.has_value());
  EXPECT_FALSE(nothing.queries.has_value());
}

}  // namespace
}  // namespace zar::site
