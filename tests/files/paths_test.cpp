#include "files/index/paths.h"

#include <gtest/gtest.h>

namespace zar::files {
namespace {

struct PathRec {
  std::string Volume;
  std::string Path;
};

TEST(Paths, MustSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/../c", "a/c"}, {"./x/", "x"},   {"/x", "x"},     {"//x", "/x"},           {"../x", "../x"},
      {"a/../..", ".."},   {"", ""},        {".", ""},       {"./", ""},              {"/", ""},
      {"/.", ""},          {"a\\b\\c", "a/b/c"}, {"a//b/./c/", "a/b/c"}, {"@media/x/./y", "@media/x/y"},
      {"a/..", ""},        {"//../x", "/x"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(MustSlash(in), want) << in;
}

TEST(Paths, ParseZarPath) {
  struct Case {
    const char* in;
    const char* volume;
    const char* rel;
  };
  const Case ok[] = {
      {"  notes/a.txt  ", "home", "notes/a.txt"}, {"@media", "media", ""}, {"@media/", "media", ""},
      {"a/../b", "home", "b"},  {"", "home", ""}, {"a\\b", "home", "a/b"}, {"@m/x//y/", "m", "x/y"},
      {"@ m /x", " m ", "x"},
  };
  for (const Case& c : ok) {
    auto p = ParseZarPath(c.in);
    ASSERT_TRUE(p.has_value()) << c.in;
    EXPECT_EQ(p->Volume, c.volume) << c.in;
    EXPECT_EQ(p->Rel, c.rel) << c.in;
  }
  for (const char* in : {"@", "@/x"}) {
    auto p = ParseZarPath(in);
    ASSERT_FALSE(p.has_value()) << in;
    EXPECT_TRUE(p.error().Is(ErrInvalidZarPath));
    EXPECT_EQ(p.error().Message(), "invalid zar path");
  }
  for (const char* in : {"@media/../x", "..", "a/../..", "x/../../y"}) {
    auto p = ParseZarPath(in);
    ASSERT_FALSE(p.has_value()) << in;
    EXPECT_TRUE(p.error().Is(ErrPathEscapes)) << in;
  }
}

TEST(Paths, ResolvePath) {
  std::vector<VolumeRoot> roots = {{"home", "/p"}, {"media", "/m"}, {"media", "/other"}};
  auto r = ResolvePath(roots, "@other/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrUnknownVolume));
  EXPECT_EQ(r.error().Message(), "unknown volume: other");

  for (const char* in : {".zevarizov/config.toml", "@home/.zevarizov", ".zevarizov"}) {
    auto res = ResolvePath(roots, in);
    ASSERT_FALSE(res.has_value()) << in;
    EXPECT_EQ(res.error().Message(), "path is reserved by zar") << in;
  }
  struct Case {
    const char* in;
    const char* abs;
    const char* volume;
    const char* rel;
  };
  const Case ok[] = {
      {"@media/.zevarizov", "/m/.zevarizov", "media", ".zevarizov"},
      {".zevarizovs/x", "/p/.zevarizovs/x", "home", ".zevarizovs/x"},
      {"", "/p", "home", ""},
      {"a\\b", "/p/a/b", "home", "a/b"},
  };
  for (const Case& c : ok) {
    auto res = ResolvePath(roots, c.in);
    ASSERT_TRUE(res.has_value()) << c.in << ": " << res.error().Message();
    EXPECT_EQ(res->Abs, c.abs);
    EXPECT_EQ(res->Volume, c.volume);
    EXPECT_EQ(res->Rel, c.rel);
  }
  // A root of "/" keeps its root when joined.
  auto slash_root = ResolvePath({{"home", "/"}}, "etc/x");
  ASSERT_TRUE(slash_root.has_value());
  EXPECT_EQ(slash_root->Abs, "/etc/x");
  EXPECT_TRUE(ResolvePath(roots, "../x").error().Is(ErrPathEscapes));
}

TEST(Paths, DiskMapping) {
  EXPECT_TRUE(WithinVolume("/p", "/p"));
  EXPECT_TRUE(WithinVolume("/p", "/p/a/b"));
  EXPECT_FALSE(WithinVolume("/p", "/p2/x"));
  EXPECT_FALSE(WithinVolume("/p", "/"));
  EXPECT_FALSE(WithinVolume("p", "/p"));
  EXPECT_TRUE(WithinVolume("/p", "/p/..x"));
  // Backslashes count as slashes for the climb out, as in the relative path.
  EXPECT_FALSE(WithinVolume("/p", "/p/..\\x"));
  EXPECT_TRUE(WithinVolume("/p", "/p/x\\.."));
  EXPECT_FALSE(WithinVolume("/p", "/p\\x"));
  EXPECT_TRUE(WithinVolume("/", "/"));
  EXPECT_TRUE(WithinVolume("/", "/x"));
  EXPECT_FALSE(WithinVolume("/p/q", "/p"));
  EXPECT_TRUE(WithinVolume("/p/", "/p/a"));
  EXPECT_TRUE(WithinVolume("/p", "/p/a/../b"));
  EXPECT_FALSE(WithinVolume("/p", "/p/a/../../b"));
  EXPECT_EQ(AbsFromRel("/p", "a/b"), "/p/a/b");
  EXPECT_EQ(AbsFromRel("/p", "/a"), "/p/a");
  EXPECT_EQ(AbsFromRel("/", ""), "/");
  EXPECT_EQ(AbsFromRel("/p", "../x"), "/x");
  EXPECT_EQ(RelSlash("/p", "/p/a/./b").value(), "a/b");
  EXPECT_EQ(RelSlash("/p", "/p").value(), "");
  EXPECT_EQ(RelSlash("/p/a", "/p/b").value(), "../b");
  EXPECT_FALSE(RelSlash("p", "/p").has_value());
}

TEST(Paths, StoredForm) {
  const std::pair<const char*, const char*> ok[] = {
      {"a\\b", "@home/a/b"}, {".", "@home"}, {"@media/", "@media"}, {"@media/x/./y", "@media/x/y"},
      {" x ", "@home/x"},    {"@media/a:b", "@media/a:b"}, {"\\x", "@home/x"},
  };
  for (auto [in, want] : ok) {
    auto p = PersistZarPath(in);
    ASSERT_TRUE(p.has_value()) << in << ": " << p.error().Message();
    EXPECT_EQ(*p, want);
    EXPECT_TRUE(ValidateStoredZarPath(in).has_value()) << in;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"C:\\x", "invalid stored zar path"}, {"x:y", "invalid stored zar path"}, {"/x", "invalid stored zar path"},
      {"", "invalid stored zar path"},      {"  ", "invalid stored zar path"},  {"@/x", "invalid zar path"},
      {"../x", "path escapes project root"}, {"@media/../x", "path escapes project root"},
  };
  for (auto [in, want] : bad) {
    auto p = PersistZarPath(in);
    ASSERT_FALSE(p.has_value()) << in;
    EXPECT_EQ(p.error().Message(), want) << in;
  }
  EXPECT_EQ(ZarHomePath(""), "@home");
  EXPECT_EQ(ZarHomePath("@m/a//b"), "@m/a/b");
  EXPECT_EQ(ZarHomePath("a\\b"), "@home/a/b");
  EXPECT_EQ(zarPathKey("@m/a//b"), "@m/a//b");
  EXPECT_EQ(zarPathKey("a//b"), "@home/a/b");
  EXPECT_EQ(FormatZarPath("", "./a/"), "@home/a");
  EXPECT_EQ(FormatZarPath("m", ""), "@m");
}

TEST(Paths, RelativeAlgebra) {
  EXPECT_EQ(ParentDir("a/b/c"), "a/b");
  EXPECT_EQ(ParentDir("a"), "");
  EXPECT_EQ(ParentDir("@media/x"), "@media");
  EXPECT_EQ(ParentDir(""), "");
  EXPECT_EQ(ParentDir("//x"), "");
  EXPECT_EQ(IndexParent("@media/a/b.txt"), "a");
  EXPECT_EQ(IndexParent("@media/b.txt"), "");
  EXPECT_EQ(IndexParent("@media"), "");
  EXPECT_EQ(IndexParent("a/b.txt"), "a");

  EXPECT_TRUE(InsideTree("", "x"));
  EXPECT_TRUE(InsideTree("a", "a"));
  EXPECT_TRUE(InsideTree("a/", "a\\b"));
  EXPECT_FALSE(InsideTree("a", "ab"));
  EXPECT_FALSE(InsideTree("a/b", "a"));

  EXPECT_EQ(RewritePath("a/b/c", "a/b", "x"), "x/c");
  EXPECT_EQ(RewritePath("a/b", "a/b", "x"), "x");
  EXPECT_EQ(RewritePath("a/b/c", "a", ""), "b/c");
  EXPECT_EQ(RewritePath("ab/c", "a", "x"), "ab/c");
  EXPECT_EQ(RewritePath("a/b", "", "x"), "a/b");

  EXPECT_EQ(RewriteZarVolumePrefix("@old", "old", "new"), "@new");
  EXPECT_EQ(RewriteZarVolumePrefix("@old/a/b", "old", "new"), "@new/a/b");
  EXPECT_EQ(RewriteZarVolumePrefix("@oldish/a", "old", "new"), "@oldish/a");
  EXPECT_EQ(RewriteZarVolumePrefix("a//b", "old", "new"), "a/b");
  EXPECT_EQ(RewriteZarVolumePrefix("@home/a", "home", "x"), "@home/a");
  EXPECT_EQ(RewriteZarVolumePrefix("@home//a", "", "x"), "@home//a");
  EXPECT_EQ(RewriteZarVolumePrefix("@x/a", "x", ""), "@home/a");
}

TEST(Paths, InternalTests) {
  EXPECT_TRUE(pathEscapes(".."));
  EXPECT_TRUE(pathEscapes("a/../../b"));
  EXPECT_FALSE(pathEscapes("..a/b"));
  EXPECT_TRUE(isReservedHomeRel("./.zevarizov/x"));
  EXPECT_FALSE(isReservedHomeRel(".Zevarizov"));
  EXPECT_FALSE(SkipForeignZevarizov("home", ".zevarizov"));
  EXPECT_FALSE(SkipForeignZevarizov("", ".zevarizov"));
  EXPECT_TRUE(SkipForeignZevarizov("media", ".zevarizov/db"));
  EXPECT_FALSE(SkipForeignZevarizov("media", "x/.zevarizov"));
  EXPECT_FALSE(isOSAbsolutePath("@a:b"));
  EXPECT_FALSE(isOSAbsolutePath("\\x"));
  EXPECT_TRUE(isOSAbsolutePath("a:b"));
}

TEST(Paths, Records) {
  EXPECT_EQ(HydrateRecordPath(PathRec{"", "a/b"}).Path, "@home/a/b");
  EXPECT_EQ(HydrateRecordPath(PathRec{"", ""}).Path, "@home");
  EXPECT_EQ(HydrateRecordPath(PathRec{"m", "x"}).Path, "@m/x");
  EXPECT_EQ(HydrateRecordPath(PathRec{"m", "@m/x"}).Path, "@m/x");
  EXPECT_EQ(VolumeRelPath(PathRec{"m", "@m/a/b"}), "a/b");
  EXPECT_EQ(VolumeRelPath(PathRec{"m", "a/b"}), "a/b");
  EXPECT_EQ(VolumeRelPath(PathRec{"m", "@/bad"}), "@/bad");
}

}  // namespace
}  // namespace zar::files
