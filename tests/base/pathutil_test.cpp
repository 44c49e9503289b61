#include "base/pathutil.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace b = zar::base;

struct Pair {
  const char* in;
  const char* want;
};

TEST(PathUtil, Clean) {
  const Pair cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {".abc/..d", ".abc/..d"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/..", "/"},
      {"..a/b", "..a/b"},
      {"./abc", "abc"},
      {"/abc/def/ghi", "/abc/def/ghi"},
      {"abc/..def/.ghi", "abc/..def/.ghi"},
      {"/abc/def/.", "/abc/def"},
  };
  for (const auto& c : cases) EXPECT_EQ(b::Clean(c.in), c.want) << c.in;
}

TEST(PathUtil, Join) {
  struct Case {
    std::vector<std::string> elems;
    const char* want;
  };
  const Case cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"", ""}, ""},
      {{"a"}, "a"},
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"/", "a"}, "/a"},
      {{"/", ""}, "/"},
      {{"a/", "b"}, "a/b"},
      {{"a/", ""}, "a"},
      {{"a", "../../b"}, "../b"},
      {{"a", "b/./c//", "d"}, "a/b/c/d"},
  };
  for (const auto& c : cases) {
    std::string got;
    switch (c.elems.size()) {
      case 0: got = b::Join({}); break;
      case 1: got = b::Join(c.elems[0]); break;
      case 2: got = b::Join(c.elems[0], c.elems[1]); break;
      default: got = b::Join(c.elems[0], c.elems[1], c.elems[2]); break;
    }
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.elems);
  }
  EXPECT_EQ(b::Join({"x", "", "y"}), "x/y");
  EXPECT_EQ(b::Join("x", std::string_view("y"), std::string("z")), "x/y/z");
}

TEST(PathUtil, BaseDirExt) {
  const Pair bases[] = {
      {"", "."},   {".", "."},       {"/.", "."},         {"/", "/"},        {"////", "/"},
      {"x/", "x"}, {"abc", "abc"},   {"abc/def", "def"},  {"a/b/.x", ".x"},  {"a/b/c.", "c."},
      {"a/b/c.x", "c.x"},
  };
  for (const auto& c : bases) EXPECT_EQ(b::Base(c.in), c.want) << c.in;

  const Pair dirs[] = {
      {"", "."},       {".", "."},          {"/.", "/"},         {"/", "/"},          {"////", "/"},
      {"/foo", "/"},   {"x/", "x"},         {"abc", "."},        {"abc/def", "abc"},  {"abc////def", "abc"},
      {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"}, {"a/b/c.x", "a/b"},
  };
  for (const auto& c : dirs) EXPECT_EQ(b::Dir(c.in), c.want) << c.in;

  const Pair exts[] = {
      {"path.go", ".go"}, {"path.pb.go", ".go"}, {"a.dir/b", ""}, {"a.dir/b.go", ".go"},
      {"a.dir/", ""},     {"", ""},              {".bashrc", ".bashrc"}, {"x.", "."},
  };
  for (const auto& c : exts) EXPECT_EQ(b::Ext(c.in), c.want) << c.in;

  // The lower-cased extension of a file name: a backslash ends the search like a slash.
  const Pair lower[] = {
      {"Photo.JPG", ".jpg"}, {"archive.tar.GZ", ".gz"}, {"Makefile", ""},         {".Bashrc", ".bashrc"},
      {"a.DIR/b", ""},       {"a.dir\\B", ""},          {"a\\b.TXT", ".txt"},     {"x.", "."},
      {"NOTE.ÄRTICLE", ".ärticle"},
  };
  for (const auto& c : lower) EXPECT_EQ(b::LowerExt(c.in), c.want) << c.in;
}

TEST(PathUtil, SplitAbsToSlash) {
  struct Case {
    const char* in;
    const char* dir;
    const char* file;
  };
  const Case cases[] = {
      {"a/b", "a/", "b"}, {"a/b/", "a/b/", ""}, {"a/", "a/", ""},
      {"a", "", "a"},     {"/", "/", ""},       {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [dir, file] = b::Split(c.in);
    EXPECT_EQ(dir, c.dir) << c.in;
    EXPECT_EQ(file, c.file) << c.in;
  }
  EXPECT_TRUE(b::IsAbs("/a"));
  EXPECT_TRUE(b::IsAbs("/"));
  EXPECT_FALSE(b::IsAbs("a/b"));
  EXPECT_FALSE(b::IsAbs(""));
  EXPECT_EQ(b::ToSlash(R"(a\b\\c/d)"), "a/b//c/d");
}

TEST(PathUtil, Rel) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: an error
  };
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c/d/", "/a/b/", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {"/", "/a/b", "a/b"},
      {"/a", "/", ".."},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"..", ".", nullptr},
      {"..", "a", nullptr},
      {"../..", "..", nullptr},
      {"a", "/a", nullptr},
      {"/a", "a", nullptr},
  };
  for (const auto& c : cases) {
    auto got = b::Rel(c.base, c.target);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.base << " " << c.target << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.base << " " << c.target;
    } else {
      EXPECT_FALSE(got.has_value()) << c.base << " " << c.target << " gave " << *got;
    }
  }
  auto err = b::Rel("a/", "/b");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "Rel: can't make /b relative to a/");
}

TEST(PathUtil, HasPathPrefix) {
  struct Case {
    const char* path;
    const char* dir;
    bool want;
  };
  const Case cases[] = {
      {"/a/b", "/a", true},   {"/a", "/a", true},     {"/a/", "/a", true},   {"/a", "/a/", true},
      {"/ab", "/a", false},   {"/a", "/a/b", false},  {"/x/../a/b", "/a", true}, {"/a/../b", "/a", false},
      {"/anything", "/", true}, {"rel", "/", false},  {"a/b", "a", true},    {"a", ".", true},
      {"../a", ".", false},   {"..", ".", false},     {"/a", ".", false},    {"a/b", "b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(b::HasPathPrefix(c.path, c.dir), c.want) << c.path << " in " << c.dir;
}

TEST(PathUtil, Match) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    bool bad;
  };
  const Case cases[] = {
      {"abc", "abc", true, false},
      {"*", "abc", true, false},
      {"*c", "abc", true, false},
      {"a*", "a", true, false},
      {"a*", "abc", true, false},
      {"a*", "ab/c", false, false},
      {"a*/b", "abc/b", true, false},
      {"a*/b", "a/c/b", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[e-g]", "abc", false, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^b-d]", "abc", false, false},
      {"ab[^e-g]", "abc", true, false},
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"a?b", "a\u263ab", true, false},
      {"a[^a]b", "a\u263ab", true, false},
      {"a???b", "a\u263ab", false, false},
      {"a[^a][^a][^a]b", "a\u263ab", false, false},
      {"[a-\u03b6]*", "\u03b1", true, false},
      {"*[a-\u03b6]", "A", false, false},
      {"a?b", "a/b", false, false},
      {"a*b", "a/b", false, false},
      {"[\\]a]", "]", true, false},
      {"[\\-]", "-", true, false},
      {"[x\\-]", "x", true, false},
      {"[x\\-]", "-", true, false},
      {"[x\\-]", "z", false, false},
      {"[\\-x]", "x", true, false},
      {"[\\-x]", "-", true, false},
      {"[\\-x]", "a", false, false},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"[x-]", "-", false, true},
      {"[x-]", "z", false, true},
      {"[-x]", "x", false, true},
      {"[-x]", "-", false, true},
      {"[-x]", "a", false, true},
      {"\\", "a", false, true},
      {"[a-b-c]", "a", false, true},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"a[", "x", false, true},
      {"a/b[", "x", false, true},
      {"*x", "xxx", true, false},
      {"", "", true, false},
      {"", "a", false, false},
  };
  for (const auto& c : cases) {
    auto got = b::Match(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(got.has_value()) << c.pattern << " " << c.name;
      EXPECT_TRUE(got.error().Is(b::ErrBadPattern));
      EXPECT_EQ(got.error().Message(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(got.has_value()) << c.pattern << " " << c.name;
      EXPECT_EQ(*got, c.match) << c.pattern << " " << c.name;
    }
  }
}

}  // namespace
