// The llms, agent and cache commands: word errors before the project is touched, and
// their output on a small project.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/hash.h"
#include "cli/dispatch.h"
#include "content_util.h"
#include "test_util.h"

namespace zar::cli {
namespace {

using testing::Chdir;
using testing::TempDir;

using testing::Exec;
using testing::Ran;

const std::string kAgentUsage =
    "zar: usage: zar agent prepare FOLDER [--recipe naive|operations] [--question TEXT] [--json]\n";

TEST(AgentCommandsTest, WordErrorsComeBeforeTheProject) {
  TempDir dir;  // no project: a word error must not reach the discovery
  Chdir in(dir.Path());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"llms", "full"}, "zar: usage: zar llms [--full]\n"},
      {{"llms", "--full", "--fast"}, "zar: unknown flag --fast\n"},
      // The first offending word decides.
      {{"llms", "full", "--fast"}, "zar: usage: zar llms [--full]\n"},
      {{"llms", "--fast", "full"}, "zar: unknown flag --fast\n"},
      {{"agent"}, kAgentUsage},
      {{"agent", "prepare"}, kAgentUsage},
      {{"agent", "prepare", "a", "b"}, kAgentUsage},
      {{"agent", "prepare", "", "--json"}, kAgentUsage},
      {{"agent", "prepare", "docs", "--recipe"}, "zar: --recipe requires a value\n"},
      {{"agent", "prepare", "docs", "--question"}, "zar: --question requires a value\n"},
      {{"agent", "prepare", "docs", "-q"}, "zar: unknown flag -q\n"},
      // Its values come only as the next word.
      {{"agent", "prepare", "docs", "--recipe=naive"}, "zar: unknown flag --recipe=naive\n"},
      {{"agent", "make\"x"}, "zar: unknown agent command \"make\\\"x\"\n"},
      {{"cache"}, "zar: usage: zar cache flush [--stats] [--inspect] [--types] [--all]\n"},
      {{"cache", "drop"}, "zar: unknown cache command \"drop\"\n"},
      {{"cache", "flush", "stats"}, "zar: unknown flag stats\n"},
  };
  for (const Case& c : cases) {
    Ran r = Exec(c.args);
    std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, 2) << line;
    EXPECT_EQ(r.err, c.err) << line;
    EXPECT_EQ(r.out, "") << line;
  }
  for (std::vector<std::string> args :
       {std::vector<std::string>{"llms"}, {"agent", "prepare", "docs"}, {"cache", "flush"}}) {
    Ran r = Exec(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.err, "zar: no project found (run zar init)\n");
  }
}

class AgentProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeProject(root_, "[project]\nname = \"Demo\"\n");
    testing::WriteFile(root_ + "/docs/a.txt", "a");
    testing::WriteFile(root_ + "/docs/b.txt", "b");
  }
  Ran In(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root_});
    return Exec(args);
  }
  TempDir dir_;
  std::string root_ = dir_.Path();
};

TEST_F(AgentProjectTest, LlmsPrintsTheGuide) {
  Ran r = In({"llms", "--full", "--full"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("# Demo\n\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n## Files\n\n@home/docs/a.txt\n@home/docs/b.txt\n")) << r.out;
  EXPECT_EQ(r.out.find("\n\n\n"), std::string::npos);
}

TEST_F(AgentProjectTest, PrepareWithTheFolderAnywhere) {
  Ran text = In({"agent", "prepare", "--recipe", "operations", "docs"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("# Work package \xE2\x80\x94 Demo\n\n## Source folder\n\n`docs`\n")) << text.out;
  EXPECT_NE(text.out.find("- @home/docs/a.txt\n- @home/docs/b.txt\n"), std::string::npos);
  EXPECT_EQ(In({"agent", "prepare", "docs", "--recipe", "operations"}).out, text.out);

  Ran json = In({"agent", "prepare", "docs", "--json", "--question", "-why?"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find("\"recipe\": \"naive\",\n  \"folder\": \"docs\",\n  \"question\": \"-why?\",\n"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"files\": [\n    \"@home/docs/a.txt\",\n    \"@home/docs/b.txt\"\n  ]"), std::string::npos);
  EXPECT_EQ(json.out.find("operationsShape"), std::string::npos);

  Ran bad = In({"agent", "prepare", "docs", "--recipe", "-x"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "zar: unknown work package recipe \"-x\"\n");
  EXPECT_EQ(In({"agent", "prepare", "none"}).err, "zar: no indexed files under none\n");
}

TEST_F(AgentProjectTest, CacheFlushNamesWhatItFlushed) {
  struct Case {
    std::vector<std::string> flags;
    std::string names;
  } cases[] = {
      {{}, "stats, inspect, types"},
      {{"--all", "--types"}, "stats, inspect, types"},
      {{"--inspect"}, "inspect"},
      {{"--types", "--stats", "--types"}, "stats, types"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"cache", "flush"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Ran r = In(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "flushed derived cache: " + c.names + "\n");
  }
}

}  // namespace
}  // namespace zar::cli
