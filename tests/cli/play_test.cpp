// The play command's words and the refusals it gives before serving.
#include "cli/commands/play.h"

#include <gtest/gtest.h>

#include <sstream>

#include "test_util.h"

namespace zar::cli {
namespace {

using testing::Chdir;
using testing::TempDir;

TEST(PlayCommand, ParseRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--port", "0"}, "invalid --port"},
      {{"--port=x"}, "invalid --port"},
      {{"--port", "-1"}, "invalid --port"},
      {{"--port"}, "--port requires a value"},
      {{"--host"}, "--host requires a value"},
      {{"--json"}, "unknown flag --json"},
      {{"a.sitetree", "b.sitetree"}, "play takes at most one tree"},
  };
  for (const Case& c : cases) {
    auto p = parsePlay(c.args);
    ASSERT_FALSE(p) << c.err;
    EXPECT_EQ(p.error().Message(), c.err);
    // Usage errors come before any project is looked for.
    std::ostringstream err;
    EXPECT_EQ(cmdPlay(err, "/nonexistent", c.args), 2);
    EXPECT_EQ(err.str(), "zar: " + c.err + "\n");
  }
}

TEST(PlayCommand, ParseValues) {
  auto p = parsePlay(std::vector<std::string>{"a.sitetree", "--host", "--port", "--port=9000", "--port", "8000",
                                              "--allow-remote", "--", "b.sitetree", "--bogus"});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->tree, "b.sitetree");  // the tree after "--" replaces the first
  EXPECT_EQ(p->host, "--port");
  EXPECT_EQ(p->port, 8000);
  EXPECT_TRUE(p->allowRemote);
  auto joined = parsePlay(std::vector<std::string>{"--host=", "--"});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->host, "");
  EXPECT_EQ(joined->port, 0);
  EXPECT_EQ(joined->tree, "");
}

TEST(PlayCommand, RefusalsInAProject) {
  TempDir proj;
  testing::MakeProject(proj.Path(), "");
  Chdir in(proj.Path());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--host", "0.0.0.0"}, "zar: binding to 0.0.0.0 requires --allow-remote\n"},
      {{}, "zar: site: no compile export (run zar compile)\n"},
      {{"notes"}, "zar: site: notes is not a tree or export\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream err;
    EXPECT_EQ(cmdPlay(err, "", c.args), 1);
    EXPECT_EQ(err.str(), c.err);
  }
}

}  // namespace
}  // namespace zar::cli
