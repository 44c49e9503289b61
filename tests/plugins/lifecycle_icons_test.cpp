// Icons read out of staged and stored archives, and the report of an installed plugin
// with its stub for plugins that have no stored archive to read.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../support/plugin_package.h"
#include "../support/tempdir.h"
#include "../support/zipwriter.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/json.h"
#include "lifecycle_fixture.h"
#include "convert/markup.h"
#include "plugincontract/icon/icon.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/archives.h"
#include "plugins/host/host.h"
#include "plugins/host/paths.h"
#include "plugins/lifecycle/icons.h"
#include "plugins/lifecycle/install.h"
#include "plugins/lifecycle/installed_report.h"
#include "plugins/lifecycle/stage_ops.h"

namespace zar::plugins::lifecycle_icons_test {
namespace {

using lifecycle_fixture::BytesReader;
using lifecycle_fixture::ExpectCode;
using lifecycle_fixture::ExpectIssue;
using lifecycle_fixture::GuestModule;
using zar::testing::kPackageIcon;
using zar::testing::MinimalPluginPackage;
using zar::testing::TempDir;

std::shared_ptr<Host> loadHost(const TempDir& dir) {
  auto host = Host::Load(dir.Path());
  EXPECT_TRUE(host.has_value()) << host.error().Message();
  return host ? *host : nullptr;
}

TEST(PluginIcons, ReadFromAnArchive) {
  struct Case {
    const char* name;
    std::string manifest;  // "" writes no manifest
    std::string icon;
    const char* code;  // null: the icon comes back
    const char* detail;
  };
  const std::string head = "schema = \"zar.plugin/v1\"\nid = \"demo.icon\"\n";
  const std::vector<Case> cases = {
      {"icon", head + "icon = \" icon.svg \"\n", std::string(kPackageIcon), nullptr, nullptr},
      {"no icon", head, std::string(kPackageIcon), "plugin.manifest_invalid", "icon is required"},
      {"icon not a text", head + "icon = 1\n", std::string(kPackageIcon), "plugin.manifest_invalid",
       "icon is required"},
      {"icon with a script", head + "icon = \"icon.svg\"\n",
       R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><script>x()</script>)"
       R"(<path d="M2 2h20v20H2z"/></svg>)",
       "plugin.manifest_invalid", nullptr},
      // The member read's own failure, passed on as it is.
      {"icon member missing", head + "icon = \"other.svg\"\n", std::string(kPackageIcon), "plain",
       "missing ZIP member other.svg"},
      {"no manifest", "", std::string(kPackageIcon), "plugin.manifest_invalid", "missing zar-plugin.toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    zar::testing::ZipWriter zip;
    if (!c.manifest.empty()) zip.Add("zar-plugin.toml", c.manifest);
    zip.Add("icon.svg", c.icon);
    dir.Write("p.vizediraz", zip.Finish());
    auto icon = readIconFromZip(dir.Path("p.vizediraz"));
    if (c.code == nullptr) {
      ASSERT_TRUE(icon.has_value()) << icon.error().Message();
      EXPECT_EQ(*icon, c.icon);
    } else if (std::string_view(c.code) == "plain") {
      ASSERT_FALSE(icon.has_value());
      EXPECT_EQ(icon.error().Message(), c.detail);
    } else if (c.detail) {
      ExpectIssue(icon, c.code, c.detail);
    } else {
      ExpectCode(icon, c.code);
    }
  }
}

TEST(PluginIcons, StagedAndInstalled) {
  TempDir dir;
  auto host = loadHost(dir);
  ASSERT_NE(host, nullptr);
  auto stage = PluginStage(host.get(), BytesReader(MinimalPluginPackage(GuestModule("package.wasm")).Zip()));
  ASSERT_TRUE(stage.has_value()) << stage.error().Message();
  auto staged_icon = PluginStageIcon(host.get(), stage->Token);
  ASSERT_TRUE(staged_icon.has_value()) << staged_icon.error().Message();
  EXPECT_EQ(*staged_icon, kPackageIcon);
  ExpectIssue(PluginIcon(host.get(), "demo.package"), "plugin.not_found", "unknown plugin \"demo.package\"");

  ASSERT_TRUE(PluginInstall(host.get(), stage->Token, stage->ArchiveDigest, stage->ContentDigest).has_value());
  auto installed_icon = PluginIcon(host.get(), "demo.package");
  ASSERT_TRUE(installed_icon.has_value()) << installed_icon.error().Message();
  EXPECT_EQ(*installed_icon, kPackageIcon);
  // The install consumed the stage.
  ExpectIssue(PluginStageIcon(host.get(), stage->Token), "plugin.stage_not_found", "unknown stage token");

  // A stage whose archive went missing names no stage either.
  auto other = PluginStage(host.get(), BytesReader(MinimalPluginPackage(GuestModule("echo.wasm")).Zip()));
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  ASSERT_TRUE(base::RemoveAll(stageFolder(dir.Path(), other->Token) + "/archive.vizediraz").has_value());
  ExpectIssue(PluginStageIcon(host.get(), other->Token), "plugin.stage_not_found", "unknown stage token");

  // A discovered archive is no installed release.
  dir.Write("_zar/plugins/loose.vizediraz", "not even a zip");
  {
    base::MutexLock lock(host->Mutex());
    ASSERT_TRUE(host->reloadRecords().has_value());
  }
  ExpectIssue(PluginIcon(host.get(), "loose"), "plugin.not_found", "plugin has no installed v1 icon");
}

// A rasteriser the program cannot load is the host's fault: the package is not told its
// manifest is wrong, and no path of the host reaches the problem.
TEST(PluginIcons, ARasteriserThatCannotBeLoadedIsTheHostsFault) {
  TempDir dir;
  auto host = loadHost(dir);
  ASSERT_NE(host, nullptr);
  plugincontract::icon::SetIconDrawingForTest([](std::string_view, uint32_t, uint32_t) -> Status {
    return Fail("svg rasteriser unavailable: /opt/zar/zar_convert_native.so: cannot open shared object file");
  });
  auto stage = PluginStage(host.get(), BytesReader(MinimalPluginPackage(GuestModule("package.wasm")).Zip()));
  plugincontract::icon::SetIconDrawingForTest(nullptr);
  ASSERT_FALSE(stage.has_value());
  plugincontract::Problem p = plugincontract::ProblemFromError(&stage.error());
  EXPECT_EQ(p.Code, "plugin.internal");
  EXPECT_EQ(p.Detail, "internal error");
  // The cause stays on the error for the operator's log.
  EXPECT_NE(stage.error().Message().find("svg rasteriser unavailable"), std::string::npos);

  // A drawing that fails is still the package's.
  plugincontract::icon::SetIconDrawingForTest(
      [](std::string_view, uint32_t, uint32_t) -> Status { return Fail(convert::ErrNotDrawn); });
  auto refused = PluginStage(host.get(), BytesReader(MinimalPluginPackage(GuestModule("package.wasm")).Zip()));
  plugincontract::icon::SetIconDrawingForTest(nullptr);
  ExpectIssue(refused, "plugin.manifest_invalid", "icon rasterize failed");
}

TEST(InstalledReport, FromTheStoredArchiveOrTheStub) {
  TempDir dir;
  dir.Write("_zar/plugins/calc/calc.wasm", std::string("\0asm\x01\0\0\0", 8));
  dir.Write("_zar/plugins/calc/manifest.toml",
            "id = \"calc\"\nsha256 = \"" + base::Sha256Hex(std::string("\0asm\x01\0\0\0", 8)) + "\"\n");
  auto host = loadHost(dir);
  ASSERT_NE(host, nullptr);
  auto stage = PluginStage(host.get(), BytesReader(MinimalPluginPackage(GuestModule("package.wasm")).Zip()));
  ASSERT_TRUE(stage.has_value()) << stage.error().Message();
  ASSERT_TRUE(PluginInstall(host.get(), stage->Token, stage->ArchiveDigest, stage->ContentDigest).has_value());

  auto report = PluginInstalledReport(host.get(), "demo.package");
  ASSERT_TRUE(report.has_value()) << report.error().Message();
  EXPECT_EQ(report->Name, "Package");
  EXPECT_EQ(report->Tagline, "A package");
  EXPECT_EQ(report->PublisherName, "Demo");
  EXPECT_EQ(report->LicenseExpression, "MIT");
  EXPECT_EQ(report->ContentDigest, stage->ContentDigest);
  EXPECT_EQ(report->ArchiveDigest, stage->ArchiveDigest);
  EXPECT_EQ(report->IconPath, "/api/v1/plugins/demo.package/icons/current");
  EXPECT_EQ(report->ReleaseTrust, "unsigned");
  EXPECT_TRUE(report->LicenceTexts.empty());

  const std::string stub_json = R"({"id":"calc","name":"calc","version":"","content_digest":"","archive_digest":"",)"
                                R"("license_expression":"NOASSERTION","release_trust":"unsigned",)"
                                R"("contributions":[],"requested_capabilities":[]})";
  auto legacy = PluginInstalledReport(host.get(), "calc");
  ASSERT_TRUE(legacy.has_value()) << legacy.error().Message();
  EXPECT_EQ(json::Encode(*legacy).value(), stub_json);

  // With its stored archive gone, the installed plugin gets the stub; its icon fails.
  const std::string stored = Dir(dir.Path()) + "/" +
                             storedArchiveName("demo.package", "1.0.0", stage->ContentDigest, stage->ArchiveDigest, 16);
  ASSERT_TRUE(base::RemoveAll(stored).has_value());
  auto stub = PluginInstalledReport(host.get(), "demo.package");
  ASSERT_TRUE(stub.has_value()) << stub.error().Message();
  EXPECT_EQ(stub->Name, "demo.package");
  EXPECT_EQ(stub->Version, "1.0.0");
  EXPECT_EQ(stub->ContentDigest, stage->ContentDigest);
  EXPECT_EQ(stub->LicenseExpression, "NOASSERTION");
  EXPECT_EQ(stub->IconPath, "");
  EXPECT_TRUE(stub->Contributions.empty());
  ExpectIssue(PluginIcon(host.get(), "demo.package"), "plugin.not_found", "installed archive missing for grant digest");

  ExpectIssue(PluginInstalledReport(nullptr, "calc"), "plugin.not_found", "plugins not loaded");
  ExpectIssue(PluginIcon(nullptr, "calc"), "plugin.not_found", "plugins not loaded");
  ExpectIssue(PluginStageIcon(nullptr, "calc"), "plugin.not_found", "plugins not loaded");
}

}  // namespace
}  // namespace zar::plugins::lifecycle_icons_test
