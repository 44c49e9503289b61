#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/engine.h"
#include "app/shell/project_shell.h"
#include "base/pathutil.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

class ShellTest : public ProjectTest {
 protected:
  std::string configText() { return zar::testing::ReadFile(base::Join(root_, ".zevarizov", "config.toml")); }
};

TEST_F(ShellTest, PluginCatalogAddress) {
  Engine& e = Open();
  for (std::string bad : {"ftp://x", "http://", "/relative", "x", "http:host"}) {
    auto r = e.Shell().SetPluginCatalog(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "config: plugin catalog URL must be http or https") << bad;
  }
  EXPECT_EQ(configText().find("catalog"), std::string::npos);
  auto ok = e.Shell().SetPluginCatalog("  HTTPS://Plugins.Example/index.json ");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Plugins.Catalog, "HTTPS://Plugins.Example/index.json");
  EXPECT_NE(configText().find("catalog = \"HTTPS://Plugins.Example/index.json\""), std::string::npos);
  EXPECT_TRUE(e.Shell().SetPluginCatalog("http://:8080"));
  auto cleared = e.Shell().SetPluginCatalog("");
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->Plugins.Catalog, "");
  EXPECT_NE(configText().find("catalog = \"\""), std::string::npos);
}

TEST_F(ShellTest, ProjectNameAndTheEnvironment) {
  const char* old = std::getenv("ZAR_PROJECT_NAME");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("ZAR_PROJECT_NAME");
  {
    Engine& e = Open();
    auto blank = e.Shell().SetProjectName("   ");
    ASSERT_TRUE(blank.has_value()) << blank.error().Message();
    EXPECT_EQ(blank->Name, "proj");
    EXPECT_NE(configText().find("name = \"\""), std::string::npos);
    EXPECT_EQ(e.Shell().SetProjectName(" Atlas ")->Name, "Atlas");

    ::setenv("ZAR_PROJECT_NAME", "FromEnv", 1);
    auto kept = e.Shell().SetProjectName("Other");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->Name, "Atlas");
    EXPECT_NE(configText().find("name = \"Other\""), std::string::npos);
  }
  if (saved) {
    ::setenv("ZAR_PROJECT_NAME", saved->c_str(), 1);
  } else {
    ::unsetenv("ZAR_PROJECT_NAME");
  }
}

TEST_F(ShellTest, StatusCarriesTheMapRecord) {
  Engine& e = Open();
  auto text = json::Encode(e.Shell().ShellStatus());
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"map\":{"), std::string::npos) << *text;
  EXPECT_EQ(text->find("\"scan\":{"), 1u) << *text;
}

}  // namespace
}  // namespace zar::app
