// The engine's plugin operations over a real project and its loaded host: the answers
// without a host, the catalogue address, the work after a lifecycle change (the purge of
// the plugin's virtual volumes, the type reload) and its order, and the registry copies.
// The lifecycle runs the real guest in `zar plugin-worker` children.
#include "app/plugins/project_plugins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../plugins/lifecycle_fixture.h"
#include "../support/plugin_package.h"
#include "app/engine.h"
#include "app/reads/project_reads.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "plugins/host/host.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using plugins::lifecycle_fixture::BytesReader;
using plugins::lifecycle_fixture::ExpectIssue;
using plugins::lifecycle_fixture::GuestModule;
using testing::Bg;

constexpr std::string_view kID = "demo.package";

struct WorkerExe {
  WorkerExe() { ::setenv("ZAR_WORKER_EXE", ZAR_BIN, 1); }
  ~WorkerExe() { ::unsetenv("ZAR_WORKER_EXE"); }
};

class PluginFacadeTest : public testing::ProjectTest {
 protected:
  void TearDown() override {
    if (engine_ && engine_->Plugins().host()) engine_->Plugins().host()->stopRuntime(kID);
    ProjectTest::TearDown();
  }

  // A facade over the engine's host whose follow-up work is recorded, and fails when told.
  ProjectPlugins& Facade() {
    if (!facade_) {
      facade_ = std::make_unique<ProjectPlugins>(
          engine_->core(), engine_->Reads(),
          PluginFollowUps{.purge =
                              [this](std::string_view id) -> Status {
                                calls_.push_back("purge " + std::string(id));
                                if (fail_purge_) return Fail("purge refused");
                                return {};
                              },
                          .reloadTypes =
                              [this]() -> Status {
                                calls_.push_back("types");
                                return {};
                              }});
      facade_->useHost(engine_->Plugins().host());
    }
    return *facade_;
  }

  plugins::Stage Stage(std::string_view salt = "") {
    zar::testing::PluginPackage pkg = zar::testing::MinimalPluginPackage(GuestModule("package.wasm"));
    pkg.Manifest += "\n[[requests]]\ncapability = \"project.metadata.read\"\nscope = { max_bytes = 3 }\n";
    if (!salt.empty()) pkg.Manifest += "\n# " + std::string(salt) + "\n";
    auto s = Facade().PluginStage(BytesReader(pkg.Zip()));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : plugins::Stage{};
  }
  // Installs, approves, grants and enables the package; its content digest.
  std::string Enabled() {
    plugins::Stage s = Stage();
    auto rec = Facade().PluginInstall(s.Token, s.ArchiveDigest, s.ContentDigest);
    EXPECT_TRUE(rec.has_value()) << rec.error().Message();
    EXPECT_TRUE(Facade().PluginApprove(kID, s.ContentDigest, "", "").has_value());
    auto granted = Facade().PluginSetGrants(
        kID, s.ContentDigest, "",
        {plugins::Grant{.Capability = "project.metadata.read", .Scope = {{"max_bytes", json::Value(3)}}}});
    EXPECT_TRUE(granted.has_value()) << granted.error().Message();
    auto on = Facade().PluginEnable(kID, s.ContentDigest, "", true);
    EXPECT_TRUE(on.has_value()) << on.error().Message();
    calls_.clear();
    return s.ContentDigest;
  }

  WorkerExe exe_;
  std::unique_ptr<ProjectPlugins> facade_;
  std::vector<std::string> calls_;
  bool fail_purge_ = false;
};

TEST_F(PluginFacadeTest, WithoutAHostEveryMethodAnswersNotLoaded) {
  Open();
  ProjectPlugins none(engine_->core(), engine_->Reads(), {});
  ASSERT_FALSE(none.hostLoaded());
  auto rec = none.PluginGet(kID);
  ExpectIssue(rec, "plugin.not_found", "plugins not loaded");
  ExpectIssue(none.PluginEnable(kID, "sha256:x", "", false), "plugin.not_found", "plugins not loaded");
  ExpectIssue(none.PluginCatalog(), "plugin.not_found", "plugins not loaded");
  ExpectIssue(none.PluginContributionsForFile(Bg(), "missing.txt"), "plugin.not_found", "plugins not loaded");
  ExpectIssue(none.ResolveOperatorPlayer("player"), "plugin.not_found", "unknown player");
  auto [counts, st] = none.PluginRebuildInspector(Bg(), kID, "i", {});
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(counts.Built, 0);

  plugins::RegistryFile reg = none.PluginRegistry();
  EXPECT_EQ(reg.Schema, "zar.plugin.registry/v1");
  EXPECT_EQ(reg.ETag, "W/\"0\"");
  EXPECT_EQ(reg.UpdatedAt, "");
  EXPECT_TRUE(reg.Plugins.empty());
  plugins::TrustStoreFile trust = none.PluginTrustStore();
  EXPECT_EQ(trust.Schema, "zar.plugin.trust-store/v1");
  EXPECT_TRUE(trust.Keys.empty());
  EXPECT_TRUE(none.PluginList().empty());
  none.PluginBridgeDestroySession("nothing");
}

TEST_F(PluginFacadeTest, OpenEngineHoldsAHost) {
  Open();
  EXPECT_TRUE(engine_->Plugins().hostLoaded());
  EXPECT_TRUE(engine_->core().pluginHostLoaded());
  EXPECT_TRUE(engine_->Plugins().PluginList().empty());
}

TEST_F(PluginFacadeTest, CatalogOfBlanksIsAPreconditionAndFetchesNothing) {
  zar::testing::WriteFile(base::Join(root_, ".zevarizov/config.toml"), "[plugins]\ncatalog = \"   \"\n");
  Open();
  EXPECT_EQ(engine_->Plugins().PluginCatalogURL(), "");
  ExpectIssue(engine_->Plugins().PluginCatalog(), "plugin.precondition_failed",
              "plugin catalog URL not configured; set [plugins].catalog in config or the Plugins page");
}

TEST_F(PluginFacadeTest, ContributionsForAMissingFileAreTheEnginesError) {
  Open();
  auto viewers = engine_->Plugins().PluginContributionsForFile(Bg(), "missing.txt");
  ASSERT_FALSE(viewers.has_value());
  EXPECT_EQ(viewers.error().As<plugincontract::PackageIssue>(), nullptr);
  EXPECT_NE(viewers.error().Message().find("file not found"), std::string::npos) << viewers.error().Message();
}

TEST_F(PluginFacadeTest, DisableWhosePurgeFailsKeepsTheDisableAndSkipsTheTypes) {
  Open();
  std::string digest = Enabled();
  fail_purge_ = true;
  auto off = Facade().PluginDisable(kID, digest, "");
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().Message(), "purge refused");
  const auto* committed = off.error().As<CommittedPluginChange>();
  ASSERT_NE(committed, nullptr);
  EXPECT_EQ(committed->Record.ID, kID);
  EXPECT_EQ(calls_, (std::vector<std::string>{"purge demo.package"}));
  auto reg = plugins::loadRegistry(root_);
  ASSERT_TRUE(reg.has_value());
  ASSERT_EQ(reg->Plugins.size(), 1u);
  EXPECT_EQ(reg->Plugins[0].DurableState, "installed-disabled");
  EXPECT_FALSE(reg->Plugins[0].Enabled);
}

TEST_F(PluginFacadeTest, FollowUpsRunInTheirOrderAndNeverAfterARefusal) {
  Open();
  std::string digest = Enabled();
  // A refused enable (a digest that is not the active one) reloads nothing.
  auto stale = Facade().PluginEnable(kID, "sha256:" + std::string(64, '0'), "", true);
  ASSERT_FALSE(stale.has_value());
  ASSERT_NE(stale.error().As<plugincontract::PackageIssue>(), nullptr);
  EXPECT_TRUE(calls_.empty());

  auto off = Facade().PluginDisable(kID, digest, "");
  ASSERT_TRUE(off.has_value()) << off.error().Message();
  EXPECT_EQ(calls_, (std::vector<std::string>{"purge demo.package", "types"}));
  calls_.clear();
  auto on = Facade().PluginEnable(kID, digest, "", true);
  ASSERT_TRUE(on.has_value()) << on.error().Message();
  EXPECT_EQ(calls_, (std::vector<std::string>{"types"}));
}

TEST_F(PluginFacadeTest, DevPurgesTheReturnedRecordsPlugin) {
  Open();
  plugins::Stage s = Stage("dev");
  auto rec = Facade().PluginDev(s.Token, s.ArchiveDigest, s.ContentDigest, "");
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(rec->ID, kID);
  EXPECT_EQ(calls_, (std::vector<std::string>{"purge demo.package"}));
}

TEST_F(PluginFacadeTest, RegistryCopiesLeaveTheHostAlone) {
  Open();
  std::string digest = Enabled();
  (void)digest;
  plugins::RegistryFile copy = Facade().PluginRegistry();
  ASSERT_EQ(copy.Plugins.size(), 1u);
  ASSERT_TRUE(copy.Plugins[0].Grants.has_value());
  ASSERT_FALSE(copy.Plugins[0].Grants->Grants.empty());
  copy.Plugins[0].Grants->Grants[0].Scope["max_bytes"] = json::Value(9);
  copy.Plugins[0].DurableState = "quarantined";

  plugins::RegistryFile again = Facade().PluginRegistry();
  EXPECT_EQ(again.Plugins[0].DurableState, "enabled");
  EXPECT_EQ(json::Encode(again.Plugins[0].Grants->Grants[0].Scope.at("max_bytes")).value_or(""), "3");
}

}  // namespace
}  // namespace zar::app
