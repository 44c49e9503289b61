// Browse and search of one catalogue: the match expression built from user text, page
// sizes and next cursors, and the checks of every cursor.
#include <gtest/gtest.h>

#include "base/ids.h"
#include "catalog/search.h"
#include "catalog_fixture.h"

namespace zar::catalog::test {
namespace {

TEST(BuildMatchQuery, QuotesEveryWordAndPhrase) {
  struct Case {
    std::string text;
    std::string want;  // or the error
    bool fails = false;
  };
  const std::string a512(512, 'a');
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"   \t ", ""},
           {"!!! ,.; ()", ""},
           {"tax law", R"("tax" "law")"},
           {"tax*", R"("tax"*)"},
           {R"("tax law*")", R"("tax law"*)"},
           {R"("tax law"*)", R"("tax law"*)"},
           {R"("tax,  law")", R"("tax law")"},
           {"ab*cd", R"("ab"* "cd")"},
           {"OR", R"("OR")"},
           {"tax OR law", R"("tax" "OR" "law")"},
           {"title:tax", R"("title" "tax")"},
           {"NEAR(tax law)", R"("NEAR" "tax" "law")"},
           {"*tax", R"("tax")"},
           {"tax**", R"("tax"**)"},
           {"snake_case semi-final", R"("snake_case" "semi-final")"},
           {"x² ½ Ωμέγα", R"("x²" "½" "Ωμέγα")"},
           {"bad\xff" "byte", R"("bad" "byte")"},
           {"  " + a512 + "  ", "\"" + a512 + "\""},
           {a512 + "a", "catalog query exceeds 512 bytes", true},
           {R"("tax law)", "catalog query has an unclosed quote", true},
           {R"(a "b" "c)", "catalog query has an unclosed quote", true},
       }) {
    SCOPED_TRACE(c.text);
    auto got = BuildMatchQuery(c.text);
    if (c.fails) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->first, c.want);
  }
  EXPECT_EQ(BuildMatchQuery("Tax LAW")->second, R"("tax" "law")");
  EXPECT_EQ(quoteFTSTerm(R"( say "hi" )", true), R"("say ""hi"""*)");
}

class SearchTest : public StoreTest {
 protected:
  // A source with n items whose passages all hold text.
  void IndexItems(const std::string& path, int n, const std::string& text, const std::string& hash = "h1") {
    auto a = store->BeginAttempt(TestIdentity(path, hash), TestProvider());
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    Page p;
    p.Complete = true;
    for (int i = 0; i < n; i++) {
      Item it = TestItem("i" + std::to_string(i), "title " + std::to_string(i));
      it.Ordinal = i;
      p.Items.push_back(it);
      p.Passages.push_back(TestPassage(it.Locator, "p" + std::to_string(i), text));
    }
    auto s = store->StagePage(a->ID, "", TestProvider(), p);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
  }
  std::string Err(const Result<SearchPage>& r) { return r ? std::string("ok") : r.error().Message(); }
};

TEST_F(SearchTest, PageSizesAndNextCursors) {
  IndexItems("@home/a.txt", 60, "tax law");
  // A query without words is an empty page before the limit is looked at.
  for (std::string q : {"", "   ", "?!"}) {
    auto empty = store->Search(q, "", 500);
    ASSERT_TRUE(empty.has_value()) << q;
    EXPECT_TRUE(empty->Items.empty());
    EXPECT_TRUE(empty->NextCursor.empty());
  }
  EXPECT_EQ(store->Search("tax", "", 0)->Items.size(), 50u);
  EXPECT_EQ(store->Browse("", -3)->Items.size(), 50u);
  EXPECT_EQ(store->Search("tax", "", 100)->Items.size(), 60u);
  EXPECT_EQ(Err(store->Search("tax", "", 101)), "catalog page size exceeds 100");
  EXPECT_EQ(Err(store->Browse("", 101)), "catalog page size exceeds 100");

  for (bool browse : {false, true}) {
    SCOPED_TRACE(browse ? "browse" : "search");
    auto page = [&](std::string_view cursor, int limit) {
      return browse ? store->Browse(cursor, limit) : store->Search("tax", cursor, limit);
    };
    auto all = page("", 60);
    ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(all->NextCursor.empty());  // exactly limit matches
    auto first = page("", 59);
    ASSERT_TRUE(first.has_value());
    ASSERT_FALSE(first->NextCursor.empty());
    auto rest = page(first->NextCursor, 59);
    ASSERT_TRUE(rest.has_value()) << rest.error().Message();
    ASSERT_EQ(rest->Items.size(), 1u);
    EXPECT_EQ(rest->Items[0].Locator, all->Items[59].Locator);
    EXPECT_TRUE(rest->NextCursor.empty());
    EXPECT_EQ(rest->Items[0].CatalogID, "cat");
    EXPECT_EQ(rest->Items[0].SourceStatus, "indexed");
  }

  // Each hit's own cursor continues right after it.
  auto all = store->Search("tax", "", 60).value();
  auto after = store->Search("tax", all.Items[9].Cursor, 5);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Items[0].Locator, all.Items[10].Locator);
  EXPECT_EQ(after->Items.size(), 5u);
}

TEST_F(SearchTest, CursorsAreChecked) {
  IndexItems("@home/a.txt", 3, "Tax law");
  auto page = store->Search("tax law", "", 1).value();
  ASSERT_FALSE(page.NextCursor.empty());
  EXPECT_EQ(store->Search("TAX,  Law", page.NextCursor, 1)->Items.size(), 1u);
  EXPECT_EQ(Err(store->Search("tax", page.NextCursor, 1)), "catalog cursor does not match this query");
  EXPECT_EQ(Err(store->Search("tax law", "not*base64", 1)), "invalid catalog cursor");
  const std::string item_mode = base::Base64RawUrlEncode(
      json::Encode(searchCursor{queryHash(BuildMatchQuery("tax law")->second), "item", 0}).value());
  EXPECT_EQ(store->Search("tax law", item_mode, 10)->Items.size(), 3u);
  for (const std::string& bad :
       {std::string(R"({"q":"x","after":0})"), std::string("[1]"),
        R"({"q":")" + queryHash(BuildMatchQuery("tax law")->second) + R"(","m":"rank","after":0})",
        R"({"q":")" + queryHash(BuildMatchQuery("tax law")->second) + R"(","after":-1})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Err(store->Search("tax law", base::Base64RawUrlEncode(bad), 1)),
              "catalog cursor does not match this query");
  }

  auto browsed = store->Browse("", 1).value();
  ASSERT_FALSE(browsed.NextCursor.empty());
  EXPECT_EQ(store->Browse(browsed.NextCursor, 1)->Items.size(), 1u);
  auto other = Store::Open(dir.Path(), "other");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(Err((*other)->Browse(browsed.NextCursor, 1)), "catalog cursor does not match this catalog");
  EXPECT_EQ(Err(store->Browse(base::Base64RawUrlEncode(R"({"c":"cat","a":-1})"), 1)),
            "catalog cursor does not match this catalog");
  EXPECT_EQ(Err(store->Browse("a=b", 1)), "invalid catalog cursor");
  ASSERT_TRUE((*other)->Close().has_value());
}

// User text never acts as query syntax: only the doubled star reaches FTS5 as an error.
TEST_F(SearchTest, QuerySyntaxInUserTextIsMatchedAsWords) {
  IndexItems("@home/a.txt", 2, "tax and law or near not title");
  for (std::string q :
       {"tax OR law", "tax AND", "NOT tax", "NEAR(tax law)", "tax NEAR/2 law", "title:tax", "{title body}: tax",
        "(tax)", "^tax", "-tax", "+tax", "tax \"law\" OR", "\"\"", "\"\"*tax", "tax \"a\"\"b\"", "col:\"tax\"*",
        "rowid:1", "tax*law*", "\\tax"}) {
    SCOPED_TRACE(q);
    EXPECT_TRUE(store->Search(q, "", 10).has_value()) << Err(store->Search(q, "", 10));
  }
  EXPECT_EQ(store->Search("tax OR nothing", "", 10)->Items.size(), 0u);  // OR is a word to match
  EXPECT_EQ(store->Search("title:tax", "", 10)->Items.size(), 2u);
  EXPECT_FALSE(store->Search("tax**", "", 10).has_value());
}

TEST_F(SearchTest, ItemsOfAnExtractionBeingStagedStayVisible) {
  IndexItems("@home/a.txt", 1, "tax", "h1");
  auto next = store->BeginAttempt(TestIdentity("@home/a.txt", "h2"), TestProvider());
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  auto page = store->Search("tax", "", 10);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].SourceHash, "h1");
  EXPECT_EQ(page->Items[0].SourceStatus, "stale");
  EXPECT_EQ(json::Encode(page->Items[0]).value().find("\"metadata\""), std::string::npos);
}

}  // namespace
}  // namespace zar::catalog::test
