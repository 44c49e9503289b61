#include "net/url.h"

#include <gtest/gtest.h>

namespace zar::net {
namespace {

TEST(Url, EscapesAndUnescapes) {
  EXPECT_EQ(*PathUnescape("/a%20b/c%2Fd+e"), "/a b/c/d+e");
  EXPECT_EQ(*QueryUnescape("a+b%26c"), "a b&c");
  for (const char* bad : {"%", "%2", "%zz", "a%g1"}) EXPECT_TRUE(PathUnescape(bad).error().Is(ErrBadEscape)) << bad;
  EXPECT_EQ(PathEscape("/a b/ü?#%;x=1@"), "/a%20b/%C3%BC%3F%23%25;x=1@");
  EXPECT_EQ(QueryEscape("a b&c/d"), "a%20b%26c%2Fd");
  EXPECT_EQ(PathSegmentEscape("http://h:1/a;b,c?d=e&f+g$@~"), "http:%2F%2Fh:1%2Fa%3Bb%2Cc%3Fd=e&f+g$@~");
}

TEST(Url, ParsesQueryLikeGo) {
  Error bad("none");
  QueryValues q = ParseQuery("a=1&b=x+y&a=2&&c&d=%zz&e;f=1&g=%41", &bad);
  EXPECT_EQ(q.Get("a"), "1");
  EXPECT_EQ(q.GetAll("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.Get("b"), "x y");
  EXPECT_TRUE(q.Has("c"));
  EXPECT_FALSE(q.Has("d"));
  EXPECT_FALSE(q.Has("e"));
  EXPECT_EQ(q.Get("g"), "A");
  EXPECT_TRUE(bad.Is(ErrBadEscape));
}

TEST(Url, ParsesTargets) {
  auto t = ParseTarget("/a%2Fb/c?x=1#frag");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->RawPath, "/a%2Fb/c");
  EXPECT_EQ(t->Path, "/a/b/c");
  EXPECT_EQ(t->RawQuery, "x=1");
  t = ParseTarget("http://example.com:80/p?q");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Host, "example.com:80");
  EXPECT_EQ(t->Path, "/p");
  EXPECT_EQ(t->RawQuery, "q");
  EXPECT_EQ(ParseTarget("http://h")->Path, "/");
  EXPECT_FALSE(ParseTarget("a/b"));
  EXPECT_FALSE(ParseTarget("/a%zz"));
}

}  // namespace
}  // namespace zar::net
