// The catalog command in process: its words, the bare engine refusals, the text and
// compact JSON forms, and the folder it opens.
#include "cli/commands/catalog.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/fsutil.h"
#include "content_util.h"

namespace zar::cli {
namespace {

using testing::ContentProjectTest;
using testing::Exec;
using testing::Ran;

class CatalogCommandTest : public ContentProjectTest {
 protected:
  // A catalogue registered as the engine would keep it (no extractor runs in a command).
  void Register(bool enabled) {
    zar::testing::WriteFile(Path(".zevarizov/catalog-registry.json"),
                            std::string(R"([{"id":"papers","provider_id":"acme.papers/text","scopes":{"home":["@home/docs"]},"enabled":)") +
                                (enabled ? "true" : "false") + "}]");
  }
};

TEST_F(CatalogCommandTest, WordErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"catalog"}, 2, "zar: usage: zar catalog list|configure|run|status|pause|resume|cancel|search\n"},
      {{"catalog", "--json"}, 2, "zar: unknown catalog command --json\n"},
      {{"catalog", "run"}, 2, "zar: catalog run ID\n"},
      {{"catalog", "status"}, 2, "zar: catalog status ID\n"},
      {{"catalog", "pause"}, 2, "zar: catalog pause ID\n"},
      {{"catalog", "search", "papers", "--json"}, 2, "zar: catalog search ID QUERY [--json]\n"},
      {{"catalog", "configure"}, 2,
       "zar: catalog configure ID --provider PLUGIN/EXTRACTOR [--scope VOLUME=PATH] [--enable]\n"},
      {{"catalog", "configure", "papers", "--provider"}, 2, "zar: unknown catalog option --provider\n"},
      {{"catalog", "configure", "papers", "--bogus"}, 2, "zar: unknown catalog option --bogus\n"},
      {{"catalog", "configure", "papers", "--provider", "a/b", "--scope", "=x"}, 2,
       "catalog scope must be VOLUME=PATH\n"},
      {{"catalog", "configure", "papers"}, 1, "catalog ID and provider ID are required\n"},
      {{"catalog", "configure", "papers", "--provider=acme.papers/text"}, 1,
       "catalog provider is not enabled, approved, and granted\n"},
      {{"catalog", "status", "papers"}, 1, "unknown catalog\n"},
  };
  for (const Case& c : cases) {
    Ran r = Exec(c.args);
    std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << line;
    EXPECT_EQ(r.err, c.err) << line;
  }
}

TEST_F(CatalogCommandTest, RunsAreRecordedAndPrinted) {
  Register(false);
  Ran refused = Exec({"catalog", "run", "papers"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "catalog is disabled\n");
  Register(true);
  Ran never = Exec({"catalog", "status", "papers"});
  EXPECT_EQ(never.code, 1);
  EXPECT_EQ(never.err, "catalog has no run\n");

  Ran list = Exec({"catalog", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out,
            "[{CatalogConfig:{ID:papers ProviderID:acme.papers/text Scopes:map[home:[@home/docs]] Enabled:true "
            "ActiveRun:} Provider:<nil> Available:false}]\n");
  Ran list_json = Exec({"catalog", "list", "--json"});
  EXPECT_EQ(list_json.out,
            R"([{"id":"papers","provider_id":"acme.papers/text","scopes":{"home":["@home/docs"]},"enabled":true,)"
            R"("available":false}])"
            "\n");

  Ran run = Exec({"catalog", "run", "papers"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(std::regex_match(run.out, std::regex("\\{ID:[0-9a-f]{32} Phase:enumerating State:running CursorVolume: "
                                                   "CursorPath: Eligible:0 Processed:0 Unchanged:0 IndexedItems:0 "
                                                   "Failed:0 CurrentSource: RecentErrors:\\[\\] UpdatedAt:\\S+\\}\n")))
      << run.out;
  Ran status = Exec({"catalog", "status", "papers", "--json"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out.find('\n'), status.out.size() - 1);  // one compact line
  EXPECT_NE(status.out.find(R"("state":"running")"), std::string::npos) << status.out;

  Ran pause = Exec({"catalog", "pause", "papers"});
  EXPECT_EQ(pause.code, 0) << pause.err;
  EXPECT_EQ(pause.out, "map[state:pause]\n");
  Ran resume = Exec({"catalog", "resume", "papers", "--json"});
  EXPECT_EQ(resume.code, 0) << resume.err;
  EXPECT_EQ(resume.out, "{\"state\":\"resume\"}\n");
  Ran again = Exec({"catalog", "run", "papers"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "catalog already has an active run\n");

  Ran search = Exec({"catalog", "search", "papers", "two", "--json", "words"});
  EXPECT_EQ(search.code, 0) << search.err;
  EXPECT_EQ(search.out, "{\"items\":[]}\n");
  Ran text = Exec({"catalog", "search", "papers", "words"});
  EXPECT_EQ(text.out, "{Items:[] NextCursor:}\n");
}

TEST_F(CatalogCommandTest, ASubfolderIsOpenedAsItIs) {
  Register(true);
  ASSERT_TRUE(base::MkdirAll(Path("sub")).has_value());
  testing::Chdir in(Path("sub"));
  Ran text = Exec({"catalog", "list"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "[]\n");
  Ran json = Exec({"catalog", "list", "--json"});
  EXPECT_EQ(json.out, "[]\n");
}

TEST(CatalogScopeTest, ScopesAddUpPerVolume) {
  app::CatalogConfig cfg;
  ASSERT_TRUE(appendCatalogScope(cfg, "home=@home/b").has_value());
  ASSERT_TRUE(appendCatalogScope(cfg, "home=@home/a").has_value());
  ASSERT_TRUE(appendCatalogScope(cfg, "lab=x=y").has_value());
  ASSERT_TRUE(appendCatalogScope(cfg, "lab=").has_value());
  EXPECT_EQ(cfg.Scopes.at("home"), (std::vector<std::string>{"@home/b", "@home/a"}));
  EXPECT_EQ(cfg.Scopes.at("lab"), (std::vector<std::string>{"x=y", ""}));
  for (std::string_view bad : {"=x", "home", ""}) {
    auto st = appendCatalogScope(cfg, bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().Message(), "catalog scope must be VOLUME=PATH");
  }
}

}  // namespace
}  // namespace zar::cli
