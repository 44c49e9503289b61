// The flag reader every command word reads its words with: the spellings it accepts,
// the errors it gives, and the options in which the commands differ.
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zar::cli {
namespace {

using Words = std::vector<std::string>;

// What one read of a reader with a switch, two value flags and positional words gave.
struct Read {
  bool json = false;
  std::string name = "?";
  std::string version = "?";
  Words words;
  std::string error;
};

Read readWords(const Words& args) {
  Read r;
  auto read = Flags()
                  .Switch("--json", r.json)
                  .Value("--name", r.name)
                  .Value("--version", r.version, Joined::Refused)
                  .Words(r.words)
                  .Read(args);
  if (!read) r.error = read.error().Message();
  return r;
}

TEST(Flags, SpellingsAndErrors) {
  struct Case {
    Words args;
    bool json;
    std::string name;
    std::string version;
    Words words;
    std::string error;
  } cases[] = {
      {{}, false, "?", "?", {}, ""},
      // Flags stand anywhere among the words, repeats allowed, the later value winning.
      {{"a", "--json", "b", "--json"}, true, "?", "?", {"a", "b"}, ""},
      {{"--name", "x", "a", "--name=y"}, false, "y", "?", {"a"}, ""},
      // A value is the next word whatever it looks like; joined, it may be empty.
      {{"--name", "--json"}, false, "--json", "?", {}, ""},
      {{"--name", "-"}, false, "-", "?", {}, ""},
      {{"--name="}, false, "", "?", {}, ""},
      {{"--name=a=b"}, false, "a=b", "?", {}, ""},
      {{"--version", "--name=z"}, false, "?", "--name=z", {}, ""},
      // The empty word is positional; a lone "-" and "--" are flag words.
      {{""}, false, "?", "?", {""}, ""},
      {{"a", "-"}, false, "?", "?", {"a"}, "unknown flag -"},
      {{"--"}, false, "?", "?", {}, "unknown flag --"},
      // Names match exactly and case-sensitively; a refused joined form is unknown.
      {{"--JSON"}, false, "?", "?", {}, "unknown flag --JSON"},
      {{"--json=true"}, false, "?", "?", {}, "unknown flag --json=true"},
      {{"--names", "x"}, false, "?", "?", {}, "unknown flag --names"},
      {{"--version=1"}, false, "?", "?", {}, "unknown flag --version=1"},
      {{"--name"}, false, "?", "?", {}, "--name requires a value"},
      {{"a", "--version"}, false, "?", "?", {"a"}, "--version requires a value"},
  };
  for (const Case& c : cases) {
    Read r = readWords(c.args);
    std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.error, c.error) << line;
    if (!c.error.empty()) continue;
    EXPECT_EQ(r.json, c.json) << line;
    EXPECT_EQ(r.name, c.name) << line;
    EXPECT_EQ(r.version, c.version) << line;
    EXPECT_EQ(r.words, c.words) << line;
  }
}

TEST(Flags, WithoutAPositionalTakerEveryOtherWordIsAnUnknownFlag) {
  bool all = false;
  auto read = Flags().Switch("--all", all).Read(Words{"--all", "stats"});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "unknown flag stats");
  EXPECT_TRUE(all);
}

TEST(Flags, ValueChecksAndMissingTexts) {
  int64_t n = 0;
  auto count = [&n](std::string_view v) -> Status {
    if (v != "5") return Fail(Errorf("invalid --count %s", v));
    n = 5;
    return {};
  };
  std::string root;
  Flags flags;
  flags.Value("--count", count).Value("--root", root).Missing("--root requires a path");
  EXPECT_TRUE(flags.Read(Words{"--count=5"}));
  EXPECT_EQ(n, 5);
  EXPECT_EQ(flags.Read(Words{"--count", "6"}).error().Message(), "invalid --count 6");
  EXPECT_EQ(flags.Read(Words{"--count"}).error().Message(), "--count requires a value");
  EXPECT_EQ(flags.Read(Words{"--root"}).error().Message(), "--root requires a path");
}

TEST(Flags, ThePositionalTakerDecidesInWordOrder) {
  std::string tree;
  auto take = [&tree](const std::string& w) -> Status {
    if (!tree.empty()) return Fail("at most one tree");
    tree = w;
    return {};
  };
  bool json = false;
  // The second tree stands before the unknown flag, so it is what is reported.
  EXPECT_EQ(Flags().Switch("--json", json).Words(take).Read(Words{"a", "b", "-x"}).error().Message(),
            "at most one tree");
  tree.clear();
  EXPECT_EQ(Flags().Switch("--json", json).Words(take).Read(Words{"a", "-x", "b"}).error().Message(),
            "unknown flag -x");
}

TEST(Flags, StopsAndKeptUnknowns) {
  bool json = false;
  Words words;
  // After "--" the words are left unread, flags and "--" included.
  auto rest = Flags().Switch("--json", json).Words(words).StopAtDashes().Read(Words{"a", "--", "--json", "--", "b"});
  ASSERT_TRUE(rest);
  EXPECT_EQ(Words(rest->begin(), rest->end()), (Words{"--json", "--", "b"}));
  EXPECT_EQ(words, Words{"a"});
  EXPECT_FALSE(json);

  // Options before a command word: the first word that is none of them ends the reading.
  bool help = false;
  std::string root;
  Flags global;
  global.Value("--root", root).Switch("--help", help).StopAtDashes().StopAtWord();
  rest = global.Read(Words{"--root=/p", "--help", "--other", "x"});
  ASSERT_TRUE(rest);
  EXPECT_EQ(Words(rest->begin(), rest->end()), (Words{"--other", "x"}));
  EXPECT_EQ(root, "/p");
  EXPECT_TRUE(help);
  rest = global.Read(Words{"--help"});
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());

  // A frame that keeps the words it does not know for its subcommand.
  words.clear();
  json = false;
  ASSERT_TRUE(Flags().Switch("--json", json).Words(words).KeepUnknown().Read(Words{"add", "--json", "-x", "--"}));
  EXPECT_EQ(words, (Words{"add", "-x", "--"}));
  EXPECT_TRUE(json);
}

TEST(Flags, TakeLeavesTheIndexOnTheLastWordUsed) {
  std::string host;
  bool remote = false;
  Flags flags;
  flags.Value("--host", host).Switch("--allow-remote", remote);
  Words args{"--host", "h", "--allow-remote", "--host=j", "tree"};
  size_t i = 0;
  EXPECT_TRUE(flags.Take(args, i).value());
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(host, "h");
  i = 2;
  EXPECT_TRUE(flags.Take(args, i).value());
  EXPECT_EQ(i, 2u);
  i = 3;
  EXPECT_TRUE(flags.Take(args, i).value());
  EXPECT_EQ(host, "j");
  i = 4;
  EXPECT_FALSE(flags.Take(args, i).value());
  EXPECT_EQ(i, 4u);
}

}  // namespace
}  // namespace zar::cli
