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

// The prepared list answers as the list does, for every kind of pattern and for paths
// in the forms a walk and a watcher hand over.
TEST(IgnoreTest, PreparedRulesAnswerAsTheList) {
  const std::vector<std::string> patterns = {
      "node_modules/**", "**/node_modules", "*.log", "docs/*.md", "/build", "build/out", "a?c", "[a-c]x",
      "**/b/*.tmp", "docs\\*.md", " notes.txt ", "dir*/**", "//lead*", "//x/**", "[abc", "**", "",
  };
  const std::vector<std::string> rels = {
      "node_modules", "node_modules/a/b.js", "web/node_modules", "node_modules_old", "a/b/c.log", "c.log.txt",
      "docs/a.md", "docs/sub/a.md", "build", "src/build", "build/out", "x/build/out", "abc", "a/c", "bx",
      "a/b/x.tmp", "notes.txt", "x/notes.txt", "dir1/f", "dirt", "/lead1", "lead1", "x/y", "/x/y", "//x/y",
      "[abc", "docs\\a.md", "\\node_modules\\x", "", "/", "node_modules/**",
  };
  for (const std::string& p : patterns) {
    const IgnoreRules one({p});
    for (const std::string& rel : rels) {
      EXPECT_EQ(one.Match(rel), Ignored(rel, {p})) << "pattern " << p << " vs " << rel;
    }
  }
  const std::vector<std::string> lists[] = {kBuiltIn, patterns, {"  ", "*.md", "build/**"}};
  for (const std::vector<std::string>& list : lists) {
    const IgnoreRules rules(list);
    for (const std::string& rel : rels) EXPECT_EQ(rules.Match(rel), Ignored(rel, list)) << rel;
  }
}

TEST(IgnoreTest, WriterTemporariesByShape) {
  const std::pair<const char*, bool> cases[] = {
      {".a.0123456789abcdef.tmp", true},
      {"..x.0123456789abcdef.tmp.0123456789abcdef.tmp", true},  // a temporary of a temporary
      {"..0123456789abcdef.tmp", false},                        // no name before the suffix
      {".a.0123456789abcde.tmp", false},                        // 15 digits
      {".a-0123456789abcdef.tmp", false},
      {"a.0123456789abcdef.tmp", false},                        // not hidden
      {".zar-link-Ab12z9", true},
      {".zar-link-Ab12z", false},
      {".zar-link-Ab12z9x", false},
      {".zar-link-Ab_2z9", false},
      {".theme.css.new-0123456789abcdef", true},
      {".theme.css.new-0123456789abcdeg", false},
      {".out.zar-stage-7", true},
      {".zar-backup-1", true},
      {".x.zar-backup-", true},
      {".env", false},
      {".DS_Store", false},
      {".swp.tmp", false},
      {"", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(IsWriterTemporary(name), want) << name;
}

}  // namespace
}  // namespace zar::files
