// The config and host commands: argument checks, and their output on a real project.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/pathutil.h"
#include "cli/dispatch.h"
#include "content_util.h"
#include "test_util.h"

namespace zar::cli {
namespace {

using testing::Chdir;
using testing::TempDir;

using testing::Exec;
using testing::Ran;

const std::string kHostUsage =
    "zar: usage: zar host [--json]\n       zar host open PATH [--app ID]\n       zar host reveal PATH\n";

TEST(ConfigHostWordsTest, UsageFaultsAndTheMissingProject) {
  TempDir dir;
  Chdir in(dir.Path());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"config", "--bogus"}, 2, "zar: unknown flag --bogus\n"},
      // The project is opened before the key is looked at.
      {{"config"}, 1, "zar: no project found (run zar init)\n"},
      {{"config", "colour"}, 1, "zar: no project found (run zar init)\n"},
      {{"host"}, 1, "zar: no project found (run zar init)\n"},
      {{"host", "--app"}, 2, "zar: --app requires a value\n"},
      {{"host", "--app", "code"}, 2, kHostUsage},
      {{"host", "x", "open"}, 2, kHostUsage},
      // After "--" open is a path like any other word.
      {{"host", "--", "open", "a"}, 2, kHostUsage},
      {{"host", "-"}, 2, "zar: unknown flag -\n"},
      {{"host", "open", "a", "b"}, 2, "zar: usage: zar host open PATH [--app ID]\n"},
      {{"host", "open", "a", "--json"}, 2, "zar: --json does not apply to host open\n"},
      {{"host", "reveal"}, 2, "zar: usage: zar host reveal PATH\n"},
      {{"host", "--json", "reveal", "a"}, 2, "zar: --json does not apply to host reveal\n"},
  };
  for (const Case& c : cases) {
    Ran r = Exec(c.args);
    std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << line;
    EXPECT_EQ(r.err, c.err) << line;
    EXPECT_EQ(r.out, "") << line;
  }
}

class ConfigProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("ZAR_PROJECT_NAME")) saved_ = v;
    ::unsetenv("ZAR_PROJECT_NAME");
    testing::MakeProject(root_, "");
  }
  void TearDown() override {
    if (saved_) ::setenv("ZAR_PROJECT_NAME", saved_->c_str(), 1);
  }
  Ran In(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root_});
    return Exec(args);
  }
  std::optional<std::string> saved_;
  TempDir dir_;
  std::string root_ = base::Join(dir_.Path(), "Field Notes");
};

TEST_F(ConfigProjectTest, NameKeysMapsAndMenus) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"config", "name", "Demo"}, 0, "name is Demo.\n", ""},
      {{"config", "name"}, 0, "Demo\n", ""},
      {{"config", "name", "--json"}, 0, "{\n  \"name\": \"Demo\"\n}\n", ""},
      {{"config", "name", "   "}, 0, "name is Field Notes.\n", ""},
      {{"config", "name", "a", "b"}, 2, "", "zar: usage: zar config name [NAME]\n"},
      {{"config", "keys"}, 0, "layoutCycle    mod+\\\nscreenshot     mod+shift+s\n", ""},
      {{"config", "keys", "screenshot"}, 0, "mod+shift+s\n", ""},
      {{"config", "keys", "layoutCycle", "--json"}, 0, "{\n  \"layoutCycle\": \"mod+\\\\\"\n}\n", ""},
      {{"config", "keys", "Screenshot", "a", "b"}, 2, "", "zar: unknown key \"Screenshot\"\n"},
      {{"config", "keys", "screenshot", "a", "b"}, 2, "", "zar: usage: zar config keys [ID [CHORD]]\n"},
      {{"config", "maps"}, 0, "packs\n", ""},
      {{"config", "maps", "a", "b"}, 2, "", "zar: usage: zar config maps [MODE]\n"},
      {{"config", "maps", "lively"}, 1, "", "zar: maps: mode must be packs, live, or hosted\n"},
      {{"config", "menus", "reset", "x"}, 2, "", "zar: usage: zar config menus [reset] [--json]\n"},
      {{"config", "menus", "again"}, 2, "", "zar: usage: zar config menus [reset] [--json]\n"},
      {{"config", "menus", "reset"}, 0, "menus reset.\n", ""},
      {{"config", "colour"}, 2, "", "zar: unknown config key \"colour\"\n"},
  };
  for (const Case& c : cases) {
    Ran r = In(c.args);
    std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << line;
    EXPECT_EQ(r.out, c.out) << line;
    EXPECT_EQ(r.err, c.err) << line;
  }

  Ran set = In({"config", "keys", "screenshot", "mod+k"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "keys.screenshot is mod+k.\n");
  EXPECT_EQ(In({"config", "keys", "screenshot", ""}).out, "keys.screenshot is mod+shift+s.\n");

  Ran menus = In({"config", "menus"});
  ASSERT_EQ(menus.code, 0) << menus.err;
  ASSERT_TRUE(menus.out.starts_with("bar      ")) << menus.out;
  EXPECT_NE(menus.out.find("\nmenu     "), std::string::npos);

  Ran all = In({"config"});
  ASSERT_EQ(all.code, 0) << all.err;
  const std::string head =
      "name               Field Notes\nkeys.layoutCycle   mod+\\\nkeys.screenshot    mod+shift+s\n"
      "maps.mode          packs\nmenus.bar          ";
  EXPECT_TRUE(all.out.starts_with(head)) << all.out;
  EXPECT_NE(all.out.find("\nmenus.menu         "), std::string::npos);
  Ran json = In({"config", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  size_t k = json.out.find("\n  \"keys\""), m = json.out.find("\n  \"maps\": {\n    \"mode\": \"packs\""),
         mn = json.out.find("\n  \"menus\""), n = json.out.find("\n  \"name\": \"Field Notes\"\n}");
  EXPECT_TRUE(k < m && m < mn && mn < n && n != std::string::npos) << json.out;

  // A new mode keeps the stored live settings.
  Ran hosted = In({"config", "maps", "hosted"});
  ASSERT_EQ(hosted.code, 0) << hosted.err;
  EXPECT_EQ(hosted.out, "maps.mode is hosted.\n");
  EXPECT_EQ(In({"config", "maps"}).out, "hosted\n");
}

TEST_F(ConfigProjectTest, HostReportAndOpeners) {
  Ran report = In({"host"});
  ASSERT_EQ(report.code, 0) << report.err;
  ASSERT_FALSE(report.out.empty());
  // Every row: the name in 22 columns, the kind in 12, then the path, value or "-".
  std::istringstream lines(report.out);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_GT(line.size(), 36u) << line;
    EXPECT_EQ(line[22], ' ') << line;
    EXPECT_EQ(line[35], ' ') << line;
  }
  EXPECT_EQ(In({"host", "--app="}).out, report.out);
  Ran json = In({"host", "--json"});
  ASSERT_EQ(json.code, 0);
  EXPECT_TRUE(json.out.starts_with("[\n  {\n    \"id\": ")) << json.out;

  testing::WriteFile(root_ + "/-notes.txt", "x");
  Ran open = In({"host", "open", "--app", "no-such-app", "--", "-notes.txt"});
  EXPECT_EQ(open.code, 1);
  EXPECT_TRUE(open.err.starts_with("zar: ")) << open.err;
  EXPECT_EQ(open.err.find("unknown flag"), std::string::npos) << open.err;
  Ran reveal = In({"host", "reveal", "missing.txt", "--app", "ignored"});
  EXPECT_EQ(reveal.code, 1);
  EXPECT_TRUE(reveal.err.starts_with("zar: ")) << reveal.err;
}

}  // namespace
}  // namespace zar::cli
