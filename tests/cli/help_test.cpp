#include "cli/help.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/strings.h"
#include "test_util.h"

namespace zar::cli {
namespace {

const std::string kGolden = std::string(ZAR_SOURCE_DIR) + "/tests/cli/golden/";

// The 43 summary rows with a usage text, and the removed ask.
const char* const kUsageWords[] = {
    "init",   "info",      "config",  "cache",  "volume",      "scan",    "stats",      "activity", "files",
    "media",  "search",    "catalog", "llms",   "agent",       "serve",   "cp",         "link",     "refs",
    "mv",     "rm",        "mkdir",   "create", "convert",     "compile", "assemble",   "play",     "live",
    "plugin", "extension", "trash",   "crdt",   "canvas",      "type",    "maps",       "grab",     "executable",
    "sync",   "user",      "host",    "hub",    "multiplayer", "version", "completion", "ask"};

std::string Help(const config::Features& f) {
  std::ostringstream out;
  printHelp(out, "ignored/program", f);
  return out.str();
}

TEST(HelpTest, GeneralHelpMatchesGolden) {
  config::Features on = config::Defaults().Features;
  std::string all = Help(on);
  EXPECT_EQ(all, testing::ReadFile(kGolden + "help.txt"));
  config::Features off = on;
  off.Convert = off.Canvases = off.Plugins = false;
  std::string gated = Help(off);
  EXPECT_EQ(gated, testing::ReadFile(kGolden + "help-gated.txt"));

  // Header of 6 lines and footer of 2 around the rows.
  auto rows = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n') - 8; };
  EXPECT_EQ(rows(all), 44);
  EXPECT_EQ(rows(gated), 41);
  EXPECT_NE(all.find("\n  multiplayer  Configure identity"), std::string::npos);
  EXPECT_NE(all.find("\n  completion   Print a shell"), std::string::npos);
  EXPECT_TRUE(all.starts_with("ZAR \xE2\x80\x94 inspect"));
  // The tags switch hides no row.
  config::Features no_tags = on;
  no_tags.Tags = false;
  EXPECT_EQ(Help(no_tags), all);
}

TEST(HelpTest, EveryUsageTextMatchesGolden) {
  for (const char* word : kUsageWords) {
    std::ostringstream out;
    ASSERT_TRUE(printCommandHelp(out, word)) << word;
    std::string text = out.str();
    EXPECT_EQ(text, testing::ReadFile(kGolden + word + ".txt")) << word;

    // The synopsis: "usage: " first, further lines indented by seven spaces under it,
    // then either the end or one empty line before the explanation.
    if (std::string_view(word) == "ask") continue;
    auto lines = base::Split(text, "\n");
    ASSERT_TRUE(lines[0].starts_with("usage: zar ")) << word;
    size_t i = 1;
    while (i < lines.size() && lines[i].starts_with("       zar ")) ++i;
    ASSERT_LT(i, lines.size()) << word;
    EXPECT_EQ(lines[i], "") << word;
    if (i + 1 < lines.size()) {
      EXPECT_FALSE(lines[i + 1].empty()) << word;
    }
    EXPECT_TRUE(text.ends_with("\n") && !text.ends_with("\n\n")) << word;
  }
}

TEST(HelpTest, WordsWithoutUsageText) {
  for (const char* word : {"help", "worker", "plugin-worker", "Scan", "", "scan "}) {
    std::ostringstream out;
    EXPECT_FALSE(printCommandHelp(out, word)) << word;
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace zar::cli
