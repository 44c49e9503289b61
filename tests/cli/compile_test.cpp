// The compile and assemble commands in process: their words, checked before any project
// is looked up, and real exports of a project's site trees written, summarised and
// recomposed, with the engine's refusals passed on.
#include "cli/commands/compile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "content_util.h"

namespace zar::cli {
namespace {

using testing::Exec;
using testing::Ran;

namespace fs = std::filesystem;

constexpr const char* kOnePage = R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home"}]})";

TEST(CompileWordsTest, RefusalsNeedNoProject) {
  testing::TempDir dir;
  testing::Chdir in(dir.Path());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"compile", "a.sitetree", "b.sitetree"}, "zar: compile takes at most one tree\n"},
      {{"assemble", "a.sitetree", "b"}, "zar: assemble takes at most one tree\n"},
      {{"compile", "--out", "x"}, "zar: unknown flag --out\n"},
      {{"assemble", "-"}, "zar: unknown flag -\n"},
  };
  for (const Case& c : cases) {
    Ran r = Exec(c.args);
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(CompileWordsTest, TreeAndDoubleDash) {
  struct Case {
    std::vector<std::string> args;
    std::string tree;
    bool json;
  } cases[] = {
      {{"a.sitetree", "--", "b.sitetree", "--bogus"}, "b.sitetree", false},  // the tree after "--" replaces
      {{"a.sitetree", "--json", "--"}, "a.sitetree", true},                  // "--" alone just ends
      {{"", "b.sitetree"}, "b.sitetree", false},                             // an empty tree is no tree
      {{"--", "--json"}, "--json", false},
  };
  for (const Case& c : cases) {
    auto p = parseCompile(c.args);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->tree, c.tree);
    EXPECT_EQ(p->json, c.json);
  }
}

using CompileCommandTest = testing::InitedProjectTest;

TEST_F(CompileCommandTest, CompileThenAssembleTheStarterTree) {
  ASSERT_EQ(Exec({"create", "site.sitetree"}).code, 0);
  Ran compiled = Exec({"compile"});
  EXPECT_EQ(compiled.code, 0) << compiled.err;
  EXPECT_EQ(compiled.out, "Wrote site/ (1 pages)\n");
  EXPECT_EQ(compiled.err, "");
  EXPECT_TRUE(fs::exists(Path("site/index.html")));

  fs::remove(Path("site/index.html"));
  Ran assembled = Exec({"assemble"});
  EXPECT_EQ(assembled.code, 0) << assembled.err;
  EXPECT_EQ(assembled.out, "Assembled site/ (1 pages)\n");
  EXPECT_TRUE(fs::exists(Path("site/index.html")));
  EXPECT_TRUE(fs::exists(Path("site/sitemap.xml")));
  EXPECT_EQ(Exec({"assemble", "site", "--json"}).out, "{\n  \"out\": \"site\",\n  \"pages\": 1\n}\n");
}

TEST_F(CompileCommandTest, WarningsGoToStandardErrorUnlessJson) {
  testing::WriteFile(Path("site.sitetree"), R"({"root":"home","nodes":[
    {"id":"home","type":"page","title":"Home"},
    {"id":"n","type":"note","parent":"home","title":"N"}]})");
  Ran plain = Exec({"compile", "site.sitetree"});
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out, "Wrote site/ (1 pages)\n");
  EXPECT_EQ(plain.err, "zar: site.sitetree: skip node n type note\n");

  Ran js = Exec({"compile", "--json"});
  EXPECT_EQ(js.code, 0) << js.err;
  EXPECT_EQ(js.err, "");
  auto doc = json::Parse(js.out);
  ASSERT_TRUE(doc) << js.out;
  const json::Value* warnings = doc->Get("warnings");
  ASSERT_NE(warnings, nullptr) << js.out;
  ASSERT_EQ(warnings->Size(), 1u);
  EXPECT_EQ((*warnings)[0].AsString(), "site.sitetree: skip node n type note");
  EXPECT_EQ(doc->Get("out")->AsString(), "site");
}

TEST_F(CompileCommandTest, SeveralTreesAndTheirExports) {
  testing::WriteFile(Path("a.sitetree"), kOnePage);
  testing::WriteFile(Path("b.sitetree"), R"({"root":"h","nodes":[{"id":"h","type":"page","title":"B"},
    {"id":"x","type":"page","parent":"h","title":"X"}]})");
  // Only the tree after "--" is compiled.
  Ran second = Exec({"compile", "a.sitetree", "--", "b.sitetree"});
  EXPECT_EQ(second.out, "Wrote b/ (2 pages)\n") << second.err;
  EXPECT_FALSE(fs::exists(Path("a")));

  Ran all = Exec({"compile"});
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(all.out, "Wrote 3 pages\n");

  Ran which = Exec({"assemble"});
  EXPECT_EQ(which.code, 1);
  EXPECT_EQ(which.err, "zar: site: several exports; name a tree\n");
  EXPECT_EQ(Exec({"assemble", "a.sitetree"}).out, "Assembled a/ (1 pages)\n");
  Ran neither = Exec({"assemble", "notes"});
  EXPECT_EQ(neither.code, 1);
  EXPECT_EQ(neither.err, "zar: site: notes is not a tree or export\n");
}

TEST_F(CompileCommandTest, EngineRefusals) {
  Ran none = Exec({"compile"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "zar: site: no .sitetree files\n");
  EXPECT_EQ(none.out, "");
  Ran no_export = Exec({"assemble", "--json"});
  EXPECT_EQ(no_export.code, 1);
  EXPECT_EQ(no_export.err, "zar: site: no compile export (run zar compile)\n");
  EXPECT_EQ(no_export.out, "");
}

TEST(CompileWordsTest, NoProjectExitsOne) {
  testing::TempDir dir;
  testing::Chdir in(dir.Path());
  for (const char* word : {"compile", "assemble"}) {
    Ran r = Exec({word});
    EXPECT_EQ(r.code, 1) << word;
    EXPECT_EQ(r.err, "zar: no project found (run zar init)\n") << word;
  }
}

}  // namespace
}  // namespace zar::cli
