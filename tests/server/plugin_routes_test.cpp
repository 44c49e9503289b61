// The plugin listing, detail, icon, staging, catalogue and install routes through a real
// server on a loopback port over a real engine and plugin host: packages built around
// the contract suite's guest modules are uploaded, staged, inspected and installed, and
// every refusal arrives as a plugin problem with its status from the one map.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "../net/testclient.h"
#include "../support/plugin_package.h"
#include "../support/scripted_http.h"
#include "../support/tempdir.h"
#include "app/engine.h"
#include "app/plugins/project_plugins.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/pathutil.h"
#include "loopback_server.h"
#include "net/dial.h"
#include "net/testseam/testseam.h"
#include "plugin_http.h"
#include "plugins/lifecycle/staging.h"
#include "server/routes.h"

namespace zar::server::plugin_routes_test {
namespace {

using net::testing::Client;
using net::testing::Reply;
using plugin_http::expectProblem;
using plugin_http::guestModule;
using plugin_http::kPackageType;
using plugin_http::member;

constexpr size_t kLimit = 67108864;

class PluginRoutes : public plugin_http::PluginServer {
 protected:
  void TearDown() override {
    server_.reset();
    net::testseam::Reset();
    PluginServer::TearDown();
  }
  Reply Stage(const std::string& zip, const std::string& headers = "") {
    return Do("POST", "/api/v1/plugins/stages", zip, headers, kPackageType);
  }
  size_t StageFolders() {
    auto entries = base::ReadDir(::zar::plugins::StagingDir(root_));
    if (!entries) return 0;
    size_t n = 0;
    for (const auto& e : *entries) n += e.name.starts_with("stg-");
    return n;
  }

  zar::testing::PluginPackage pkg_ = zar::testing::MinimalPluginPackage(guestModule("echo.wasm"));
};

TEST_F(PluginRoutes, StageInspectInstallListAndDetail) {
  zar::testing::PluginPackage found = pkg_;
  found.Manifest.replace(found.Manifest.find("demo.package"), 12, "stray");
  zar::testing::WriteFile(base::Join(root_, "_zar/plugins/stray.vizediraz"), found.Zip());
  Serve();
  // Nothing installed yet: the registry's first tag.
  EXPECT_EQ(Do("GET", "/api/v1/plugins").Header("etag"), "W/\"0\"");

  const std::string zip = pkg_.Zip();
  // Parameters and letter case of the media type do not matter.
  Reply staged = Do("POST", "/api/v1/plugins/stages", zip, "", "Application/VND.zar.plugin+zip; charset=binary");
  ASSERT_EQ(staged.status, 200) << staged.body;
  EXPECT_EQ(staged.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_TRUE(staged.body.starts_with("{\"schema\":\"zar.plugin.http.plugins-stage/v1\",\"stage_token\":\"stg-"));
  const std::string token = member(staged.body, "stage_token");
  EXPECT_TRUE(std::regex_match(token, std::regex("stg-[0-9a-f]{32}"))) << token;
  EXPECT_TRUE(std::regex_match(member(staged.body, "expires_at"),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")))
      << staged.body;
  EXPECT_EQ(member(staged.body, "report.id"), "demo.package");
  EXPECT_EQ(member(staged.body, "report.license_expression"), "MIT");

  Reply status = Do("GET", "/api/v1/plugins/stages/" + token);
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(member(status.body, "schema"), "zar.plugin.http.plugins-stage-get/v1");
  EXPECT_EQ(member(status.body, "state"), "verified");
  EXPECT_EQ(member(status.body, "expires_at"), member(staged.body, "expires_at"));
  Reply refreshed = Do("POST", "/api/v1/plugins/stages/" + token + "/refresh");
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(member(refreshed.body, "schema"), "zar.plugin.http.plugins-stage-refresh/v1");
  EXPECT_EQ(member(refreshed.body, "report.release_trust"), "unsigned");
  Reply stage_icon = Do("GET", "/api/v1/plugins/stages/" + token + "/icon");
  EXPECT_EQ(stage_icon.status, 200);
  EXPECT_EQ(stage_icon.body, zar::testing::kPackageIcon);

  // An install under another id is refused and leaves the stage usable.
  expectProblem(Do("POST", "/api/v1/plugins/other.package/install", InstallBody(staged)), 409, "plugin.conflict",
                "path id does not match staged package id");
  expectProblem(Do("POST", "/api/v1/plugins/demo.package/install", R"({"stage_token":")" + token + R"(","x":1})"),
                400, "plugin.invalid_input", "json: unknown field \"x\"");
  EXPECT_EQ(Do("GET", "/api/v1/plugins").Header("etag"), "W/\"0\"");  // the registry untouched
  Reply installed = Do("POST", "/api/v1/plugins/demo.package/install", InstallBody(staged),
                       "Idempotency-Key: install-1\r\n");
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(member(installed.body, "schema"), "zar.plugin.http.plugins-install/v1");
  EXPECT_EQ(member(installed.body, "plugin_id"), "demo.package");
  EXPECT_EQ(member(installed.body, "durable_state"), "installed-disabled");
  EXPECT_EQ(member(installed.body, "enabled"), "false");
  EXPECT_EQ(member(installed.body, "version"), "1.0.0");
  EXPECT_EQ(member(installed.body, "content_digest"), member(staged.body, "content_digest"));
  EXPECT_EQ(installed.Header("etag"), member(installed.body, "etag"));
  EXPECT_NE(installed.Header("etag"), "W/\"0\"");
  EXPECT_EQ(member(installed.body, "report.icon_path"), "/api/v1/plugins/demo.package/icons/current");
  // The stage is consumed, yet the same key replays the first answer byte for byte.
  expectProblem(Do("GET", "/api/v1/plugins/stages/" + token), 404, "plugin.stage_not_found");
  Reply replayed = Do("POST", "/api/v1/plugins/demo.package/install", InstallBody(staged),
                      "Idempotency-Key: install-1\r\n");
  EXPECT_EQ(replayed.status, 200);
  EXPECT_EQ(replayed.body, installed.body);
  EXPECT_EQ(replayed.Header("etag"), installed.Header("etag"));
  expectProblem(Do("POST", "/api/v1/plugins/demo.package/install", InstallBody(staged),
                   "Idempotency-Key: install-2\r\n"),
                404, "plugin.stage_not_found");

  Reply list = Do("GET", "/api/v1/plugins");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.Header("etag"), installed.Header("etag"));
  EXPECT_NE(list.body.find(
                "{\"id\":\"demo.package\",\"version\":\"1.0.0\",\"content_digest\":\"" +
                member(staged.body, "content_digest") +
                "\",\"durable_state\":\"installed-disabled\",\"enabled\":false,\"release_trust\":\"unsigned\","
                "\"name\":\"Package\",\"tagline\":\"A package\",\"publisher_name\":\"Demo\","
                "\"icon_path\":\"/api/v1/plugins/demo.package/icons/current\"}"),
            std::string::npos)
      << list.body;
  // The discovered package is listed as the host reports it, without a runtime state.
  EXPECT_NE(list.body.find("{\"id\":\"stray\",\"version\":\"0.0.0\",\"content_digest\":\"sha256:"),
            std::string::npos)
      << list.body;

  Reply detail = Do("GET", "/api/v1/plugins/demo.package");
  EXPECT_EQ(detail.status, 200) << detail.body;
  EXPECT_EQ(member(detail.body, "schema"), "zar.plugin.http.plugins-get/v1");
  EXPECT_NE(detail.body.find("\"releases\":[{\"content_digest\":\"" + member(staged.body, "content_digest") +
                             "\",\"version\":\"1.0.0\",\"release_trust\":\"unsigned\"}]"),
            std::string::npos)
      << detail.body;
  EXPECT_EQ(member(detail.body, "plugin.approval"), "<none>");
  EXPECT_EQ(member(detail.body, "plugin.report.name"), "Package");
  expectProblem(Do("GET", "/api/v1/plugins/missing.plugin"), 404, "plugin.not_found");

  Reply icon = Do("GET", "/api/v1/plugins/demo.package/icons/current");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.body, zar::testing::kPackageIcon);
  EXPECT_EQ(icon.Header("content-type"), "image/svg+xml");
  EXPECT_EQ(icon.Header("cache-control"), "no-cache");
  EXPECT_EQ(icon.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(icon.Header("etag"), "");

  // A package found in the plugin folder and never installed has no registry entry and
  // no installed report: its detail still answers, with the report's defaults.
  Reply stray = Do("GET", "/api/v1/plugins/stray");
  EXPECT_EQ(stray.status, 200) << stray.body;
  EXPECT_EQ(member(stray.body, "plugin.durable_state"), "discovered");
  EXPECT_EQ(member(stray.body, "plugin.releases"), "[]");
  EXPECT_EQ(member(stray.body, "plugin.approval"), "<none>");
  EXPECT_EQ(member(stray.body, "plugin.quarantine"), "<none>");
  EXPECT_EQ(member(stray.body, "plugin.report.license_expression"), "NOASSERTION");
  EXPECT_EQ(member(stray.body, "plugin.report.version"), "0.0.0");
  EXPECT_EQ(member(stray.body, "plugin.report.release_trust"), "unsigned");
  EXPECT_EQ(member(stray.body, "plugin.report.contributions"), "[]");
  EXPECT_EQ(member(stray.body, "plugin.report.requested_capabilities"), "[]");
}

TEST_F(PluginRoutes, UploadMediaTypeSizeAndEmptyRefusals) {
  Serve();
  expectProblem(Do("POST", "/api/v1/plugins/stages", pkg_.Zip(), "", "application/zip"), 400, "plugin.invalid_input",
                "Content-Type must be application/vnd.zar.plugin+zip");
  expectProblem(Do("POST", "/api/v1/plugins/stages", pkg_.Zip(), "", ""), 400, "plugin.invalid_input",
                "Content-Type must be application/vnd.zar.plugin+zip");
  expectProblem(Stage(""), 422, "plugin.bad_archive", "empty archive");

  // Exactly the limit passes both size tests (and then fails as the archive it is not).
  const std::string full(kLimit, 'z');
  Reply at_limit = Stage(full);
  EXPECT_EQ(at_limit.status, 422) << at_limit.body;
  EXPECT_EQ(member(at_limit.body, "code"), "plugin.bad_archive");
  Reply streamed_at_limit = Do("POST", "/api/v1/plugins/stages", full, "", kPackageType, /*chunked=*/true);
  EXPECT_EQ(streamed_at_limit.status, 422) << streamed_at_limit.body;
  // One byte more, declared (refused before any body is read) or streamed.
  {
    Client c(addr_);
    c.Send(net::testing::Req("POST", "/api/v1/plugins/stages",
                             "Content-Type: application/vnd.zar.plugin+zip\r\nContent-Length: 67108865\r\n"));
    auto reply = c.Read(false, std::chrono::seconds(60));
    ASSERT_TRUE(reply.has_value());
    expectProblem(*reply, 413, "plugin.archive_too_large", "compressed upload exceeds host limit");
  }
  expectProblem(Do("POST", "/api/v1/plugins/stages", full + "z", "", kPackageType, /*chunked=*/true), 413,
                "plugin.archive_too_large", "compressed upload exceeds host limit");
  EXPECT_EQ(StageFolders(), 0u);
}

TEST_F(PluginRoutes, StageLifetimeRefreshAndRemoteRefusals) {
  Serve();
  Reply staged = Stage(pkg_.Zip());
  ASSERT_EQ(staged.status, 200) << staged.body;
  const std::string token = member(staged.body, "stage_token");
  const std::string folder = ::zar::plugins::stageFolder(root_, token);
  auto meta = ::zar::plugins::readStageMeta(folder);
  ASSERT_TRUE(meta) << meta.error().Message();
  meta->ExpiresAt = base::Time::Now().Add(-std::chrono::seconds(1));
  ASSERT_TRUE(::zar::plugins::writeStageMeta(folder, *meta));
  expectProblem(Do("GET", "/api/v1/plugins/stages/" + token), 410, "plugin.stage_expired", "stage token expired");
  expectProblem(Do("GET", "/api/v1/plugins/stages/" + token), 404, "plugin.stage_not_found", "unknown stage token");

  // A stage is dropped by its own route; the folder goes and the token is unknown after.
  Reply again = Stage(pkg_.Zip());
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string kept = member(again.body, "stage_token");
  ASSERT_TRUE(base::Exists(::zar::plugins::stageFolder(root_, kept)));
  expectProblem(Do("DELETE", "/api/v1/plugin-stages/" + kept, "", "Origin: http://evil\r\n"), 403,
                "plugin.csrf_invalid", "origin does not match this server");
  EXPECT_EQ(Do("DELETE", "/api/v1/plugin-stages/" + kept).status, 204);
  EXPECT_FALSE(base::Exists(::zar::plugins::stageFolder(root_, kept)));
  expectProblem(Do("DELETE", "/api/v1/plugin-stages/" + kept), 404, "plugin.stage_not_found", "unknown stage token");
  expectProblem(Do("DELETE", "/api/v1/plugin-stages/not-a-token"), 404, "plugin.stage_not_found",
                "unknown stage token");

  // The refresh path reaches its handler with the middle segment as the token.
  expectProblem(Do("POST", "/api/v1/plugins/stages/abc/refresh"), 404, "plugin.stage_not_found",
                "unknown stage token");
  expectProblem(Do("POST", "/api/v1/plugins/stages/abc/refresh", "", "Origin: http://evil\r\n"), 403,
                "plugin.csrf_invalid", "origin does not match this server");

  expectProblem(Do("POST", "/api/v1/plugins/stages/remote", "{}"), 400, "plugin.invalid_input", "missing release_url");
  expectProblem(Do("POST", "/api/v1/plugins/stages/remote", ""), 400, "plugin.invalid_input");
  expectProblem(Do("POST", "/api/v1/plugins/stages/remote", R"({"release_url":"https://example.test/notes.txt"})"),
                400, "plugin.invalid_input", "plugin: URL must end in .vizediraz or release.json");
  // Plain http only to loopback; https only to public addresses, however the name resolves.
  expectProblem(Do("POST", "/api/v1/plugins/stages/remote", R"({"release_url":" http://192.0.2.1/p.vizediraz "})"),
                400, "plugin.invalid_input", "plain http is allowed only to loopback; use https");
  net::TestDialSeam seam;
  seam.Resolve = [](std::string_view) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"10.0.0.5"};
  };
  seam.Dial = [](std::string_view, std::string_view) -> Result<int> { return Fail("dialled a refused address"); };
  net::testseam::Install(seam);
  Reply inner = Do("POST", "/api/v1/plugins/stages/remote", R"({"release_url":"https://plugins.test/p.vizediraz"})");
  expectProblem(inner, 403, "plugin.forbidden");
  EXPECT_NE(member(inner.body, "detail").find("is not public"), std::string::npos) << inner.body;
  EXPECT_EQ(StageFolders(), 0u);
}

TEST_F(PluginRoutes, AProjectWithoutPluginsListsNone) {
  Serve();
  Reply list = Do("GET", "/api/v1/plugins");
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Header("etag"), "W/\"0\"");
  EXPECT_EQ(list.body, "{\"schema\":\"zar.plugin.http.plugins-list/v1\",\"etag\":\"W/\\\"0\\\"\",\"plugins\":[]}\n");
  expectProblem(Do("GET", "/api/v1/plugins/demo.package"), 404, "plugin.not_found");
  expectProblem(Do("GET", "/api/v1/plugins/demo.package/icons/current"), 404, "plugin.not_found");
}

// A loopback peer may serve plain http: the release it names is staged whole, and the
// catalogue comes back as fetched, fresh on every request; a source or a catalogue
// that is not one answers the user's mistake with its reason.
TEST_F(PluginRoutes, RemoteStageAndCatalogueFromALoopbackPeer) {
  zar::testing::ScriptedHTTP peer;
  const std::string zip = pkg_.Zip();
  peer.Answer("/v1/demo.vizediraz", {200, std::string(kPackageType), "", zip});
  const std::string catalog =
      R"({"schema":"zar.plugin.catalog/v1","title":"Team","updated_at":"2026-10-28T02:09:32Z","plugins":[)"
      R"({"id":"demo.package","name":"Package","version":"1.0.0","description":"A package.",)"
      R"("release_url":")" + peer.URL("/v1/release.json") + R"("}]})";
  peer.Answer("/catalog.json", {200, "application/json", "", catalog});
  peer.Answer("/broken.json", {200, "application/json", "", R"({"schema":"zar.plugin.catalog/v9"})"});
  peer.Answer("/v2/release.json", {200, "application/json", "", R"({"schema":"zar.plugin.release/v2"})"});
  Serve("[plugins]\ncatalog = \" " + peer.URL("/catalog.json") + " \"\n");

  const std::pair<std::string, std::string> mistakes[] = {
      {peer.URL("/v2/release.json"), "plugin: release.json: unsupported schema \"zar.plugin.release/v2\""},
      {"ftp://127.0.0.1/p.vizediraz", "plugin: remote install requires http(s) URL"},
      {peer.URL("/v1/demo.zip"), "plugin: URL must end in .vizediraz or release.json"},
  };
  for (const auto& [url, detail] : mistakes) {
    expectProblem(Do("POST", "/api/v1/plugins/stages/remote", R"({"release_url":")" + url + R"("})"), 400,
                  "plugin.invalid_input", detail);
  }
  EXPECT_EQ(StageFolders(), 0u);

  Reply staged = Do("POST", "/api/v1/plugins/stages/remote",
                    R"({"release_url":")" + peer.URL("/v1/demo.vizediraz") + R"("})", "Idempotency-Key: r-1\r\n");
  ASSERT_EQ(staged.status, 200) << staged.body;
  EXPECT_EQ(member(staged.body, "schema"), "zar.plugin.http.plugins-stage/v1");
  EXPECT_EQ(member(staged.body, "report.id"), "demo.package");
  // The same key replays the stage made; no second download, no second stage.
  const size_t fetched = peer.Seen().size();
  EXPECT_EQ(Do("POST", "/api/v1/plugins/stages/remote",
                R"({"release_url":")" + peer.URL("/v1/demo.vizediraz") + R"("})", "Idempotency-Key: r-1\r\n")
                .body,
            staged.body);
  EXPECT_EQ(peer.Seen().size(), fetched);
  EXPECT_EQ(StageFolders(), 1u);

  for (int round = 0; round < 2; ++round) {
    Reply got = Do("GET", "/api/v1/plugins/catalog");
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_TRUE(got.body.starts_with("{\"schema\":\"zar.plugin.http.plugins-catalog/v1\",\"catalog_url\":\"" +
                                     peer.URL("/catalog.json") + "\",\"catalog\":{\"schema\":\"zar.plugin.catalog/v1\""))
        << got.body;
    EXPECT_EQ(member(got.body, "catalog.title"), "Team");
  }
  EXPECT_EQ(peer.Seen().size(), fetched + 2);

  server_.reset();
  (void)eng_->Close();
  server_.emplace();
  Serve("[plugins]\ncatalog = \"" + peer.URL("/broken.json") + "\"\n");
  expectProblem(Do("GET", "/api/v1/plugins/catalog"), 400, "plugin.invalid_input",
                "plugin: catalog: unsupported schema \"zar.plugin.catalog/v9\"");
}

TEST_F(PluginRoutes, CatalogueGuardsAndTheSwitch) {
  Serve();
  // The literal route wins over a plugin named catalog.
  expectProblem(Do("GET", "/api/v1/plugins/catalog"), 409, "plugin.precondition_failed",
                "plugin catalog URL not configured; set [plugins].catalog in config or the Plugins page");
  expectProblem(Do("POST", "/api/v1/plugins/stages", pkg_.Zip(), "Origin: http://evil\r\n", kPackageType), 403,
                "plugin.csrf_invalid", "origin does not match this server");
  EXPECT_EQ(StageFolders(), 0u);

  server_.reset();
  (void)eng_->Close();
  server_.emplace();
  Serve("[features]\nplugins = false\n");
  // Every gated route answers the plain 404 first, the claimed refresh included.
  for (const auto& route : Routes()) {
    if (route.Feature() != "plugins") continue;
    std::string path(route.Path);
    for (auto [from, to] : {std::pair{"{path...}", "a"}, {"{id}", "x"}, {"{token}", "abc"}, {"{digest}", "d"},
                            {"{key_id}", "k"}, {"{session}", "s"}, {"{action}", "a"}, {"{inspector}", "i"},
                            {"{job_id}", "j"}}) {
      if (auto at = path.find(from); at != std::string::npos) path.replace(at, std::string_view(from).size(), to);
    }
    Reply r = Do(std::string(route.Method), path, route.Method == "GET" ? "" : "{}");
    EXPECT_EQ(r.status, 404) << route.Pattern();
    EXPECT_EQ(r.body, "404 page not found\n") << route.Pattern();
  }
}

}  // namespace
}  // namespace zar::server::plugin_routes_test
