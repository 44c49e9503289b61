// A release staged from a loopback server: the sidecar's package, with the echo guest,
// arrives whole and is staged; a failed download stages nothing.
#include <gtest/gtest.h>

#include <string>

#include "../support/plugin_package.h"
#include "../support/scripted_http.h"
#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "lifecycle_fixture.h"
#include "plugincontract/archive/archive.h"
#include "plugins/host/host.h"
#include "plugins/lifecycle/staging.h"
#include "plugins/remote/fetch.h"
#include "plugins/remote/stage_url.h"

namespace zar::plugins {
namespace stage_url_test {
namespace {

using lifecycle_fixture::ExpectCode;
using lifecycle_fixture::ExpectIssue;
using lifecycle_fixture::GuestModule;

std::string sidecar(std::string_view archive_digest) {
  return R"({"schema":"zar.plugin.release/v1","id":"demo.package","version":"1.0.0","tag":"v1.0.0",)"
         R"("content_digest":"sha256:)" + std::string(64, 'c') + R"(","archive_digest":")" +
         std::string(archive_digest) +
         R"(","artifact":"demo.vizediraz","media_type":"application/vnd.zar.plugin+zip",)"
         R"("published_at":"2026-12-17T09:00:00Z"})";
}

// Every entry of the project's staging folder (none when it does not exist).
size_t stagedEntries(const std::string& root) {
  auto entries = base::ReadDir(StagingDir(root));
  if (!entries) return 0;
  size_t n = 0;
  for (const auto& e : *entries) n += e.name.starts_with("stg-");
  return n;
}

TEST(RemoteStage, TheSidecarsPackageIsStagedWhole) {
  testing::TempDir dir;
  auto host = Host::Load(dir.Path());
  ASSERT_TRUE(host) << host.error().Message();
  testing::PluginPackage pkg = testing::MinimalPluginPackage(GuestModule("echo.wasm"));
  const std::string zip = pkg.Zip();
  testing::ScriptedHTTP server;
  server.Answer("/v1/release.json", {200, "application/json", "", sidecar(remote::archiveDigest(zip))});
  server.Answer("/v1/demo.vizediraz", {200, std::string(remote::kPackageMediaType), "", zip});

  auto stage = PluginStageReleaseURL(host->get(), server.URL("/v1/release.json"));
  ASSERT_TRUE(stage) << stage.error().Message();
  EXPECT_EQ(stage->State, kStageStateVerified);
  EXPECT_EQ(stage->ArchiveDigest, remote::archiveDigest(zip));
  EXPECT_EQ(stage->ContentDigest, plugincontract::InventoryContentDigest(pkg.Inventory()));
  EXPECT_EQ(stagedEntries(dir.Path()), 1u);
}

TEST(RemoteStage, AFailedDownloadStagesNothing) {
  testing::TempDir dir;
  auto host = Host::Load(dir.Path());
  ASSERT_TRUE(host) << host.error().Message();
  const std::string zip = testing::MinimalPluginPackage(GuestModule("echo.wasm")).Zip();
  testing::ScriptedHTTP server;
  server.Answer("/tampered/release.json", {200, "application/json", "", sidecar("sha256:" + std::string(64, '0'))});
  server.Answer("/tampered/demo.vizediraz", {200, std::string(remote::kPackageMediaType), "", zip});

  ExpectIssue(PluginStageReleaseURL(host->get(), server.URL("/tampered/release.json")), "plugin.member_tampered",
              "archive digest mismatch");
  ExpectCode(PluginStageReleaseURL(host->get(), server.URL("/gone/release.json")), "plugin.release_not_found");
  ExpectCode(PluginStageReleaseURL(host->get(), "http://192.0.2.1/demo.vizediraz"), "plugin.invalid_input");
  EXPECT_EQ(stagedEntries(dir.Path()), 0u);

  const size_t requests = server.Seen().size();
  ExpectIssue(PluginStageReleaseURL(nullptr, server.URL("/tampered/release.json")), "plugin.not_found",
              "plugins not loaded");
  EXPECT_EQ(server.Seen().size(), requests);
}

}  // namespace
}  // namespace stage_url_test
}  // namespace zar::plugins
