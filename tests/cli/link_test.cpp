// The link and refs commands in process: word errors before the project is looked up,
// links created, resolved and checked on a real project, and reference listing, checks
// and repairs with their bare error texts.
#include "cli/commands/link.h"

#include <gtest/gtest.h>

#include "base/fsutil.h"
#include "base/strings.h"
#include "cli/commands/index.h"
#include "content_util.h"
#include "app/trash/project_trash.h"

namespace zar::cli {
namespace {

using testing::ContentProjectTest;
using testing::Exec;
using testing::Ran;

const char* const kLinkUsage =
    "zar: usage: zar link TARGET... DEST\n"
    "       zar link retarget LINK TARGET\n"
    "       zar link resolve LINK [--json]\n"
    "       zar link check [PATH] [--json]\n";
const char* const kRepairUsage =
    "zar: usage: zar refs repair SOURCE LOCATION OLD_TARGET NEW_TARGET [--version SHA] [--json]\n";

TEST(LinkRefsWordsTest, UsageErrorsNeedNoProject) {
  testing::TempDir dir;  // no project: a word error must come first
  testing::Chdir in(dir.Path());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"link"}, kLinkUsage},
      {{"link", "a"}, "zar: usage: zar link TARGET... DEST\n"},
      {{"link", "retarget", "a"}, "zar: usage: zar link retarget LINK TARGET\n"},
      {{"link", "retarget", "a", "b", "c"}, "zar: usage: zar link retarget LINK TARGET\n"},
      {{"link", "resolve"}, "zar: usage: zar link resolve LINK [--json]\n"},
      {{"link", "resolve", "a", "b"}, "zar: usage: zar link resolve LINK [--json]\n"},
      {{"link", "resolve", "a", "-x"}, "zar: unknown flag -x\n"},
      {{"link", "check", "a", "b"}, "zar: usage: zar link check [PATH] [--json]\n"},
      // The words are read in order: the first offending one decides.
      {{"link", "check", "a", "-x", "b"}, "zar: unknown flag -x\n"},
      {{"link", "check", "a", "b", "-x"}, "zar: usage: zar link check [PATH] [--json]\n"},
      {{"refs"}, "zar: usage: zar [--root PATH] refs PATH [--json]\n"},
      {{"refs", "a", "b"}, "zar: usage: zar [--root PATH] refs PATH [--json]\n"},
      {{"refs", "a", "--all"}, "zar: unknown flag --all\n"},
      {{"refs", "check", "--all"}, "zar: usage: zar refs check [SCOPE] [--json]\n"},
      {{"refs", "check", "a", "b"}, "zar: usage: zar refs check [SCOPE] [--json]\n"},
      {{"refs", "repair", "a", "b", "c"}, kRepairUsage},
      {{"refs", "repair", "a", "b", "c", "d", "--version"}, "zar: --version requires a value\n"},
      {{"refs", "repair", "a", "b", "c", "d", "--version=x"}, "zar: unknown flag --version=x\n"},
  };
  for (const Case& c : cases) {
    Ran r = Exec(c.args);
    std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, 2) << line;
    EXPECT_EQ(r.err, c.err) << line;
    EXPECT_EQ(r.out, "") << line;
  }
  // Creation and retarget have no flags, and --version takes any next word: these
  // reach the project lookup.
  for (std::vector<std::string> args : {std::vector<std::string>{"link", "-a", "b"},
                                        {"link", "retarget", "-a", "--json"},
                                        {"refs", "repair", "a", "b", "c", "d", "--version", "--json"}}) {
    Ran r = Exec(args);
    EXPECT_EQ(r.code, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "zar: no project found (run zar init)\n");
  }
}

class LinkCommandTest : public ContentProjectTest {};

TEST_F(LinkCommandTest, CreateResolveAndCheckThroughTrash) {
  testing::WriteFile(Path("docs/a.txt"), "alpha\n");
  testing::WriteFile(Path("docs/b.txt"), "beta\n");
  ASSERT_TRUE(base::MkdirAll(Path("into")).has_value());

  Ran made = Exec({"link", "docs/a.txt", "l"});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(made.out, "@home/l\n");
  // Into an existing home folder, each under its own last name.
  Ran into = Exec({"link", "./docs/a.txt", "docs\\b.txt", "into/"});
  ASSERT_EQ(into.code, 0) << into.err;
  EXPECT_EQ(into.out, "@home/into/a.txt\n@home/into/b.txt\n");
  // Several targets need a folder: a file, a missing path and another volume are none.
  for (std::string dest : {"l", "nowhere", "@home/into"}) {
    Ran r = Exec({"link", "docs/a.txt", "docs/b.txt", dest});
    EXPECT_EQ(r.code, 2) << dest;
    EXPECT_EQ(r.err, "zar: destination must be an existing directory when linking more than one target\n");
  }
  // All or nothing: the second pair's existing destination stops the first as well.
  Ran clash = Exec({"link", "docs/b.txt", "docs/a.txt", "into"});
  EXPECT_EQ(clash.code, 1);
  EXPECT_EQ(clash.err, "zar: destination already exists: @home/into/b.txt\n");

  Ran ok = Exec({"link", "resolve", "l"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "@home/l -> @home/docs/a.txt (file)\nstate: ok\n");
  Ran none = Exec({"link", "check"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "No broken managed links.\n");
  EXPECT_EQ(Exec({"link", "check", "--json"}).out, "[]\n");

  WithEngine([](app::Engine& e) {
    auto [items, st] = e.Trash().Trash(base::Context::Background(), {"docs/a.txt"});
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  });
  Ran gone = Exec({"link", "resolve", "l"});
  EXPECT_EQ(gone.code, 0) << gone.err;
  EXPECT_EQ(gone.out, "@home/l -> @home/docs/a.txt (file)\nstate: missing\n");
  Ran json = Exec({"link", "resolve", "--json", "l"});
  EXPECT_EQ(json.out,
            "{\n  \"path\": \"@home/l\",\n  \"target\": \"@home/docs/a.txt\",\n  \"targetKind\": \"file\",\n"
            "  \"state\": \"missing\"\n}\n");
  Ran broken = Exec({"link", "check"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_NE(broken.out.find("LINK                     STATE             TARGET\n"), std::string::npos) << broken.out;
  EXPECT_NE(broken.out.find("@home/l                  missing           @home/docs/a.txt\n"), std::string::npos);
  EXPECT_EQ(Exec({"link", "check", "--json", "into"}).code, 1);
  EXPECT_EQ(Exec({"link", "check", "docs"}).code, 0);

  // Retarget keeps the link path and points it at b.
  Ran re = Exec({"link", "retarget", "./l", "docs/b.txt"});
  ASSERT_EQ(re.code, 0) << re.err;
  EXPECT_EQ(re.out, "l\n");
  EXPECT_EQ(Exec({"link", "resolve", "l"}).out, "@home/l -> @home/docs/b.txt (file)\nstate: ok\n");

  Ran plain = Exec({"link", "resolve", "docs/b.txt"});
  EXPECT_EQ(plain.code, 1);
  EXPECT_EQ(plain.err, "zar: not a link\n");
}

TEST_F(LinkCommandTest, ResolvedLineOnlyWhenTheChainEndsElsewhere) {
  app::ResolvedLink r{"@home/l", "@home/x", "directory", "@home/x", "ok"};
  std::ostringstream same;
  writeLinkResolve(same, r);
  EXPECT_EQ(same.str(), "@home/l -> @home/x (directory)\nstate: ok\n");
  r.Resolved = "@home/y";
  std::ostringstream other;
  writeLinkResolve(other, r);
  EXPECT_EQ(other.str(), "@home/l -> @home/x (directory)\nresolved: @home/y\nstate: ok\n");
}

class RefsCommandTest : public ContentProjectTest {};

TEST_F(RefsCommandTest, ListCheckAndRepair) {
  testing::WriteFile(Path("a.txt"), "alpha\n");
  testing::WriteFile(Path("b.txt"), "beta\n");
  testing::WriteFile(Path("board.canvas"),
                     R"({"nodes":[{"id":"n1","type":"file","file":"gone.txt","x":0,"y":0,"width":10,"height":10}]})");
  Ran none = Exec({"refs", "a.txt"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(Exec({"refs", "a.txt", "--json"}).out, "[]\n");

  // The engine's refusal is printed bare.
  Ran empty = Exec({"refs", ""});
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err, "path escapes project root\n");

  Ran check = Exec({"refs", "check"});
  EXPECT_EQ(check.code, 1) << check.err;
  EXPECT_EQ(check.out, "missing\t@home/board.canvas\tnode:n1\t@home/gone.txt\tcanvas\n");

  // A stale version is refused bare, and the source stays as it was.
  const std::string before = testing::ReadFile(Path("board.canvas"));
  const std::string stale = "sha256:" + std::string(64, '0');
  Ran refused = Exec({"refs", "repair", "board.canvas", "node:n1", "@home/gone.txt", "a.txt", "--version", stale});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "file changed on disk since it was read\n");
  EXPECT_EQ(testing::ReadFile(Path("board.canvas")), before);

  // Without --version the current one is read first.
  Ran fixed = Exec({"refs", "repair", "board.canvas", "node:n1", "@home/gone.txt", "a.txt"});
  ASSERT_EQ(fixed.code, 0) << fixed.err;
  auto cols = base::Split(fixed.out, "\t");
  ASSERT_EQ(cols.size(), 2u) << fixed.out;
  EXPECT_EQ(cols[0], "@home/board.canvas");
  EXPECT_TRUE(cols[1].starts_with("sha256:") && cols[1].size() == 7 + 64 + 1) << cols[1];
  EXPECT_NE(testing::ReadFile(Path("board.canvas")).find("a.txt"), std::string::npos);

  Ran again = Exec({"refs", "repair", "board.canvas", "node:n1", "@home/gone.txt", "b.txt"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "reference target changed\n");

  Ran clean = Exec({"refs", "check", "--json"});
  EXPECT_EQ(clean.code, 0) << clean.err;
  EXPECT_EQ(clean.out, "[]\n");
  Ran inbound = Exec({"refs", "a.txt"});
  EXPECT_EQ(inbound.code, 0) << inbound.err;
  EXPECT_EQ(inbound.out, "canvas\t@home/board.canvas n1\tok\n");
}

// Every way out of the content commands after the engine opened closes it, refs
// included: its success, its engine errors printed bare and its write failures.
TEST_F(RefsCommandTest, EveryWayOutClosesTheEngine) {
  testing::WriteFile(Path("a.txt"), "alpha\n");
  testing::WriteFile(Path("c.canvas"), "{}");
  std::vector<std::shared_ptr<app::Engine>> opened;
  setEngineOpened([&](const std::shared_ptr<app::Engine>& e) { opened.push_back(e); });
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"refs", "a.txt"}, 0},
      {{"refs", "a.txt", "--json"}, 0},
      {{"refs", ""}, 1},
      {{"refs", "check"}, 0},
      {{"refs", "check", "../x"}, 1},
      {{"refs", "repair", "gone.canvas", "node:n", "a.txt", "a.txt"}, 1},
      {{"refs", "repair", "c.canvas", "node:n", "a.txt", "a.txt", "--version", "sha256:0"}, 1},
      {{"link", "resolve", "a.txt"}, 1},
      {{"link", "a.txt", "a.txt", "a.txt"}, 2},
      {{"type", "nosuch"}, 2},
      {{"canvas", "show"}, 2},
      {{"canvas", "show", "c.canvas"}, 0},
  };
  for (const Case& c : cases) {
    opened.clear();
    Ran r = Exec(c.args);
    std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << line << r.err;
    ASSERT_EQ(opened.size(), 1u) << line;
    EXPECT_TRUE(opened[0]->isClosing()) << line;
  }
  setEngineOpened(nullptr);
}

}  // namespace
}  // namespace zar::cli
