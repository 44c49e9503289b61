#include "files/scan/ignore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zar::files {
namespace {

const std::vector<std::string> kBuiltIn = {".zevarizov/**", ".git/**", ".vscode/**", "node_modules/**"};

struct Case {
  const char* pattern;
  const char* rel;
  bool want;
};

TEST(IgnoreTest, MatchIgnoreTable) {
  const Case cases[] = {
      {"node_modules/**", "node_modules", true},
      {"node_modules/**", "node_modules/a/b/c.js", true},
      {"node_modules/**", "web/node_modules", false},
      {"node_modules/**", "web/node_modules/x.js", false},
      {"node_modules/**", "node_modules_old", false},
      {"**/node_modules", "web/node_modules", true},
      {"**/node_modules", "a/b/node_modules", true},
      {"**/node_modules", "node_modules", true},
      {"*.log", "a/b/c.log", true},
      {"*.log", "c.log", true},
      {"*.log", "c.log.txt", false},
      {"docs/*.md", "docs/a.md", true},
      {"docs/*.md", "docs/sub/a.md", false},
      {"docs/*.md", "x/docs/a.md", false},
      {"/build", "build", true},
      {"/build", "src/build", true},
      {"*", "a/b", true},
      {"**", "a", true},
      {"**", "a/b/c", true},
      {"*.LOG", "a.log", false},
      {"docs\\*.md", "docs/a.md", true},
      {"docs/*.md", "docs\\a.md", true},
      {"[abc", "[abc", true},
      {"[abc", "a", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"**/*.tmp", "a/b/x.tmp", true},
      {"**/b/*.tmp", "a/b/x.tmp", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchIgnore(c.pattern, c.rel), c.want) << c.pattern << " vs " << c.rel;
  }
}

TEST(IgnoreTest, IgnoredListRules) {
  EXPECT_TRUE(Ignored(".git", kBuiltIn));
  EXPECT_TRUE(Ignored(".git/objects/ab", kBuiltIn));
  EXPECT_TRUE(Ignored(".zevarizov/users.json", kBuiltIn));
  EXPECT_FALSE(Ignored("src/.git", kBuiltIn));
  EXPECT_FALSE(Ignored("readme.md", kBuiltIn));
  // The root is never ignored, whatever matches everything.
  EXPECT_FALSE(Ignored("", {"*", "**"}));
  EXPECT_FALSE(Ignored("/", {"*"}));
  // Blanks around a pattern are trimmed; a blank pattern matches nothing.
  EXPECT_TRUE(Ignored("a/x.log", {"  *.log\t"}));
  EXPECT_FALSE(Ignored("a/x.log", {"   ", ""}));
  EXPECT_TRUE(Ignored("\\node_modules\\x", kBuiltIn));
}

}  // namespace
}  // namespace zar::files
