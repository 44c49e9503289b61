#include "base/regex.h"

#include <gtest/gtest.h>

#include <thread>

namespace zar::base {
namespace {

TEST(Regex, CompileErrorsReadAsGo) {
  struct Case {
    const char* pattern;
    const char* message;
  };
  const Case cases[] = {
      {"a(b", "error parsing regexp: missing closing ): `a(b`"},
      {"a)", "error parsing regexp: unexpected ): `a)`"},
      {"[a", "error parsing regexp: missing closing ]: `[a`"},
      {"a**", "error parsing regexp: invalid nested repetition operator: `**`"},
      {"*", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"[z-a]", "error parsing regexp: invalid character class range: `z-a`"},
      {"x{1001}", "error parsing regexp: invalid repeat count: `{1001}`"},
      {"\\8", "error parsing regexp: invalid escape sequence: `\\8`"},
  };
  for (const auto& c : cases) {
    auto re = Regex::Compile(c.pattern);
    ASSERT_FALSE(re) << c.pattern;
    EXPECT_EQ(re.error().Message(), c.message);
  }
}

TEST(Regex, MatchAndFullMatch) {
  struct Case {
    const char* pattern;
    const char* input;
    bool match, full;
  };
  const Case cases[] = {
      {"b+", "abbbc", true, false},
      {"^a.c$", "abc", true, true},
      {"^a.c$", "xabc", false, false},
      {"(?i)straße", "STRASSE", false, false},  // folding is simple, as Go's
      {"(?i)héllo", "HÉLLO", true, true},
      {"\\bword\\b", "a word here", true, false},
      {"\\pL+", "日本語", true, true},
      {"", "", true, true},
      {"a|ab", "ab", true, true},  // FullMatch tries the longer alternative
  };
  for (const auto& c : cases) {
    auto re = Regex::MustCompile(c.pattern);
    EXPECT_EQ(re.Match(c.input), c.match) << c.pattern << " on " << c.input;
    EXPECT_EQ(re.FullMatch(c.input), c.full) << c.pattern << " on " << c.input;
  }
}

TEST(Regex, FindAndSubmatches) {
  auto re = Regex::MustCompile(R"((\w+)@(\w+)\.com)");
  EXPECT_EQ(re.NumSubexp(), 2);
  auto m = re.FindSubmatch("mail bob@example.com now");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::vector<std::string_view>{"bob@example.com", "bob", "example"}));
  EXPECT_FALSE(re.FindSubmatch("nobody"));
  EXPECT_EQ(re.FindIndex("x a@b.com"), std::make_pair(size_t{2}, size_t{9}));
  EXPECT_EQ(re.Find("x a@b.com y"), "a@b.com");
  EXPECT_FALSE(re.Find("x"));

  // A group that took no part is told apart from one that matched nothing.
  auto opt = Regex::MustCompile("a(x)?(y*)b").FindSubmatch("ab");
  ASSERT_TRUE(opt);
  EXPECT_EQ((*opt)[1].data(), nullptr);
  EXPECT_NE((*opt)[2].data(), nullptr);
  EXPECT_TRUE((*opt)[2].empty());

  auto named = Regex::MustCompile(R"((?P<year>\d{4})-(?P<month>\d{2}))");
  EXPECT_EQ(named.SubexpIndex("month"), 2);
  EXPECT_EQ(named.SubexpIndex("day"), -1);
  EXPECT_EQ(named.Pattern(), R"((?P<year>\d{4})-(?P<month>\d{2}))");
}

TEST(Regex, FindAllFollowsGoEmptyMatchRules) {
  using V = std::vector<std::string_view>;
  auto re = Regex::MustCompile("a.");
  EXPECT_EQ(re.FindAll("paranormal"), (V{"ar", "an", "al"}));
  EXPECT_EQ(re.FindAll("paranormal", 2), (V{"ar", "an"}));
  EXPECT_EQ(re.FindAll("paranormal", 0), V{});
  EXPECT_EQ(re.FindAll("xyz"), V{});
  EXPECT_EQ(Regex::MustCompile("a*").FindAll("baaab"), (V{"", "aaa", ""}));
  // Empty matches step over whole runes, never into the middle of one.
  EXPECT_EQ(Regex::MustCompile("x*").FindAll("é"), (V{"", ""}));
  // ^ keeps its meaning after the first match: the search sees the whole text.
  EXPECT_EQ(Regex::MustCompile("^a").FindAll("aaa"), (V{"a"}));

  auto all = Regex::MustCompile(R"((\w)=(\d))").FindAllSubmatch("a=1, b=2");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], (V{"b=2", "b", "2"}));
}

TEST(Regex, ReplaceAllExpandsDollarReferences) {
  auto re = Regex::MustCompile("a(x*)b");
  struct Case {
    const char* repl;
    const char* out;
  };
  const Case cases[] = {
      {"T", "-T-T-"},
      {"$1", "--xx-"},
      {"$1W", "---"},  // "1W" is taken as a group name, which does not exist
      {"${1}W", "-W-xxW-"},
      {"$$1", "-$1-$1-"},
      {"\\1", "-\\1-\\1-"},  // backslashes are literal
      {"$", "-$-$-"},        // a malformed reference stays as text
      {"${1", "-${1-${1-"},
      {"$9", "---"},
  };
  for (const auto& c : cases) EXPECT_EQ(re.ReplaceAll("-ab-axxb-", c.repl), c.out) << c.repl;

  auto names = Regex::MustCompile(R"((?P<first>\w+)\s(?P<last>\w+))");
  EXPECT_EQ(names.ReplaceAll("Alan Turing", "${last} ${first}"), "Turing Alan");
  EXPECT_EQ(names.ReplaceAll("Alan Turing", "$last, $first"), "Turing, Alan");
  EXPECT_EQ(Regex::MustCompile("a*").ReplaceAll("baaab", "X"), "XbXbX");
  EXPECT_EQ(Regex::MustCompile("").ReplaceAll("ab", "-"), "-a-b-");
  EXPECT_EQ(re.ReplaceAllLiteral("-ab-axxb-", "$1"), "-$1-$1-");
  EXPECT_EQ(re.ReplaceAll("no match", "X"), "no match");
}

TEST(Regex, QuoteMeta) {
  EXPECT_EQ(QuoteMeta("Escaping symbols like: .+*?()|[]{}^$"),
            "Escaping symbols like: \\.\\+\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$");
  EXPECT_EQ(QuoteMeta("a\\b"), "a\\\\b");
  for (std::string_view s : {"1.5*x", "[a-z]+", "C:\\dir\\file (1).txt", "ünï$"}) {
    EXPECT_TRUE(Regex::MustCompile(QuoteMeta(s)).FullMatch(s)) << s;
  }
}

TEST(Regex, CopiesShareOneProgramAcrossThreads) {
  auto re = Regex::MustCompile(R"(\d+)");
  Regex copy = re;
  EXPECT_EQ(&copy.Pattern(), &re.Pattern());
  std::vector<std::jthread> threads;
  std::atomic<int> matched{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&matched, r = re, t] {
      for (int i = 0; i < 200; ++i)
        if (r.FindAll("a1 b22 c" + std::to_string(t * 1000 + i)).size() == 3) ++matched;
    });
  }
  threads.clear();
  EXPECT_EQ(matched.load(), 800);
}

}  // namespace
}  // namespace zar::base
