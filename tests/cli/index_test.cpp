// The index commands in process: word errors before the project is touched, and the
// commands on a small scanned project; the non-terminal progress throttle.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/dispatch.h"
#include "cli/index.h"
#include "test_util.h"

namespace zar::cli {
namespace {

using testing::Chdir;
using testing::TempDir;

struct Ran {
  int code;
  std::string out;
  std::string err;
};

Ran Exec(std::vector<std::string> args) {
  std::ostringstream out, err;
  args.insert(args.begin(), "zar");
  int code = run(out, err, args, 0);
  return {code, out.str(), err.str()};
}

TEST(IndexCommandsTest, WordErrorsComeBeforeTheProject) {
  TempDir dir;  // no project here: a word error must not reach the discovery
  Chdir in(dir.Path());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"info", "foo"}, "zar: unknown flag foo\n"},
      {{"files", "--json", "x"}, "zar: unknown flag x\n"},
      {{"activity", "-v"}, "zar: unknown flag -v\n"},
      {{"stats", "--JSON"}, "zar: unknown flag --JSON\n"},
      {{"media", "photos"}, "zar: unknown flag photos\n"},
      {{"media", "--kind"}, "zar: --kind requires a value\n"},
      {{"media", "--kind=x", "--ext"}, "zar: --ext requires a value\n"},
      {{"search"}, "zar: usage: zar search QUERY [--json] [--meaning|--both]\n"},
      {{"search", "--json", " "}, "zar: usage: zar search QUERY [--json] [--meaning|--both]\n"},
      {{"search", "a", "-x"}, "zar: unknown flag -x\n"},
  };
  for (const Case& c : cases) {
    Ran r = Exec(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "");
  }
  Ran none = Exec({"info"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "zar: no project found (run zar init)\n");
}

class IndexProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeProject(dir_.Path(), "");
    testing::WriteFile(dir_ / "notes/alpha.md", "# Alpha\nthe quick brown fox\n");
    testing::WriteFile(dir_ / "notes/beta.txt", "nothing to see\n");
    testing::WriteFile(dir_ / "-draft.txt", "a hyphen\n");
  }
  TempDir dir_;
};

TEST_F(IndexProjectTest, ScanThenRead) {
  Chdir in(dir_.Path());
  Ran scan = Exec({"scan", "--json"});  // words after scan are ignored
  ASSERT_EQ(scan.code, 0) << scan.err;
  EXPECT_TRUE(scan.out.starts_with("Files        3\nDirectories  ")) << scan.out;
  EXPECT_NE(scan.out.find("\nDuration     "), std::string::npos);
  // Not a terminal: no escape sequences in the progress.
  EXPECT_EQ(scan.err.find('\033'), std::string::npos) << scan.err;

  Ran files = Exec({"files", "--json"});
  ASSERT_EQ(files.code, 0) << files.err;
  EXPECT_EQ(files.out.front(), '[');
  EXPECT_NE(files.out.find("alpha.md"), std::string::npos);

  Ran info = Exec({"info"});
  ASSERT_EQ(info.code, 0) << info.err;
  EXPECT_NE(info.out.find("Status:  idle\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Workers: in-process\n"), std::string::npos) << info.out;

  Ran found = Exec({"search", "quick", "brown"});
  ASSERT_EQ(found.code, 0) << found.err;
  EXPECT_NE(found.out.find("alpha.md"), std::string::npos) << found.out;
  Ran json = Exec({"search", "--json", "quick"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find("\"totalFiles\": 1"), std::string::npos) << json.out;

  Ran both = Exec({"search", "--both", "quick"});
  EXPECT_EQ(both.code, 2);
  EXPECT_EQ(both.err, "zar: Razaze Vudodezu is not enabled\n");

  Ran media = Exec({"media", "--json", "--kind="});
  ASSERT_EQ(media.code, 0) << media.err;
  EXPECT_NE(media.out.find("\"files\": []"), std::string::npos) << media.out;

  Ran stats = Exec({"stats"});
  EXPECT_EQ(stats.code, 1);
  EXPECT_EQ(stats.err, "zar: stats is not available in this build\n");
}

TEST(ProgressThrottleTest, OneLinePerPhaseEveryTwoSeconds) {
  using std::chrono::milliseconds;
  base::Time t0 = base::Time::Now();
  ProgressThrottle th;
  EXPECT_TRUE(th.Due("counting", t0));
  EXPECT_FALSE(th.Due("counting", t0.Add(milliseconds(1999))));
  EXPECT_TRUE(th.Due("inspecting", t0.Add(milliseconds(2000))));  // a new phase always prints
  EXPECT_FALSE(th.Due("inspecting", t0.Add(milliseconds(3000))));
  EXPECT_TRUE(th.Due("inspecting", t0.Add(milliseconds(4000))));
  EXPECT_TRUE(th.Due("counting", t0.Add(milliseconds(4001))));
}

}  // namespace
}  // namespace zar::cli
