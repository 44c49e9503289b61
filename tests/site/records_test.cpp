#include "site/records.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "files/index/errors.h"
#include "../support/tempdir.h"

namespace zar::site {
namespace {

TEST(ListingQuery, DerivedLimitAndOrder) {
  struct Case {
    int64_t limit;
    const char* order;
    int64_t want_limit;
    bool want_desc;
  } cases[] = {
      {0, "", 12, true}, {-3, "asc", 12, false}, {5, " ASC ", 5, false}, {1, "up", 1, true}, {7, "desc", 7, true},
  };
  for (const Case& c : cases) {
    ListingQuery q;
    q.Limit = c.limit;
    q.Order = c.order;
    EXPECT_EQ(q.limit(), c.want_limit) << c.limit;
    EXPECT_EQ(q.orderDesc(), c.want_desc) << c.order;
  }
}

TEST(ListingQuery, JsonLeavesOutEmptyMembers) {
  ListingQuery q;
  q.From = "blog";
  q.Limit = 12;
  EXPECT_EQ(*json::Encode(q), R"({"from":"blog","limit":12})");
  q.Where = {{"tag", "x"}};
  q.Order = "asc";
  EXPECT_EQ(*json::Encode(q), R"({"from":"blog","where":{"tag":"x"},"order":"asc","limit":12})");
}

TEST(SiblingNav, JsonCapitalisedLinkMembersAndAbsentSides) {
  SiblingNav nav;
  nav.Next = listingLink{"Two", "two/index.html", "/blog/two/"};
  EXPECT_EQ(*json::Encode(nav), R"({"next":{"Title":"Two","Href":"two/index.html","Abs":"/blog/two/"}})");
  SiblingNav back;
  ASSERT_TRUE(json::Decode(R"({"prev":{"title":"One","Href":"h","Abs":"a","Other":1}})", back));
  ASSERT_TRUE(back.Prev.has_value());
  EXPECT_EQ(back.Prev->Title, "One");
  EXPECT_FALSE(back.Next.has_value());
}

TEST(SiteRules, HtmlEscapeReplacesExactlyFiveCharacters) {
  EXPECT_EQ(htmlEscape(R"(Tom & "Jerry" <b>'s</b> é/=)"), "Tom &amp; &#34;Jerry&#34; &lt;b&gt;&#39;s&lt;/b&gt; é/=");
}

TEST(SiteRules, NotFoundPageIsTheFixedDocument) {
  EXPECT_EQ(kNotFoundPage.size(), 127u);
  EXPECT_TRUE(kNotFoundPage.starts_with("<!doctype html><html lang=\"en\">"));
  EXPECT_TRUE(kNotFoundPage.ends_with("<body><p>Not found.</p></body></html>"));
}

TEST(SiteRules, PageAddresses) {
  struct Case {
    const char* id;
    const char* url;
    const char* file;
  } cases[] = {
      {"home", "/", "index.html"},
      {"", "/", nullptr},
      {"/blog/post/", "/blog/post/", nullptr},
      {"about", "/about/", "about/index.html"},
      {"blog/first-post", "/blog/first-post/", "blog/first-post/index.html"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pageURLPath(c.id, "home"), c.url) << c.id;
    if (c.file) {
      EXPECT_EQ(pageFile(c.id, "home"), c.file) << c.id;
    }
  }
}

TEST(LoadPageLayout, DefaultPathWithReadersErrorWhenMissing) {
  zar::testing::TempDir dir;
  files::SiteTreeNode node;
  node.ID = "about";
  pageLayout got = loadPageLayout(dir.Path(), node);
  EXPECT_EQ(got.path, "_zar/layouts/default.html.layout");
  ASSERT_FALSE(got.layout.has_value());
  EXPECT_TRUE(got.layout.error().Is(files::ErrNotFound)) << got.layout.error().Message();
}

TEST(LoadPageLayout, HomeVolumeReferenceReadsTheHomeFile) {
  zar::testing::TempDir dir;
  dir.Write("layouts/plain.layout", R"({"title":"Plain","kind":"html"})");
  files::SiteTreeNode node;
  node.ID = "about";
  node.Layout = files::SiteTreeFileRef{"@home/layouts/plain.layout", {}};
  pageLayout got = loadPageLayout(dir.Path(), node);
  EXPECT_EQ(got.path, "@home/layouts/plain.layout");
  ASSERT_TRUE(got.layout.has_value()) << got.layout.error().Message();
  EXPECT_EQ(got.layout->Title, "Plain");
}

}  // namespace
}  // namespace zar::site
