// The release lifecycle routes through a real server over a real engine and host: a
// package around the echo guest installed, approved, granted and enabled (its worker a
// real `zar plugin-worker` child), disabled, updated, rolled back, quarantined and
// deleted release by release. Every refusal is a plugin problem that leaves the
// registry and its entity tag as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin_http.h"
#include "plugins/host/host.h"
#include "plugins/host/registry.h"
#include "plugins/runtime/supervisor.h"

namespace zar::server::plugin_lifecycle_routes_test {
namespace {

using namespace plugin_http;

constexpr std::string_view kID = "demo.package";
const std::string kBase = "/api/v1/plugins/demo.package";

class LifecycleRoutes : public PluginServer {
 protected:
  zar::testing::PluginPackage Package(std::string_view version = "1.0.0", std::string_view licence = "MIT License\n") {
    auto pkg = zar::testing::MinimalPluginPackage(guestModule("echo.wasm"));
    pkg.Manifest.replace(pkg.Manifest.find("1.0.0"), 5, version);
    pkg.Set("LICENSE", std::string(licence));
    return pkg;
  }
  // The staged package's answer, for an update.
  Reply Stage(const zar::testing::PluginPackage& pkg) {
    Reply staged = Do("POST", "/api/v1/plugins/stages", pkg.Zip(), "", kPackageType);
    EXPECT_EQ(staged.status, 200) << staged.body;
    return staged;
  }
  // approve, grants [] and enable of digest, each with the tag the last answer gave;
  // the enable's answer.
  Reply Enable(const std::string& digest, bool acknowledge = false) {
    const std::string d = R"({"content_digest":")" + digest + "\"";
    Reply approved = Do("POST", kBase + "/approve", d + "}", IfMatch(RegistryTag()));
    EXPECT_EQ(approved.status, 200) << approved.body;
    Reply granted = Do("PUT", kBase + "/grants", d + R"(,"grants":[]})", IfMatch(approved.Header("etag")));
    EXPECT_EQ(granted.status, 200) << granted.body;
    return Do("POST", kBase + "/enable",
              d + (acknowledge ? R"(,"acknowledge_version_repacked":true})" : "}"), IfMatch(granted.Header("etag")));
  }
  std::vector<std::string> History() {
    std::vector<std::string> events;
    auto reg = eng_->Plugins().PluginRegistry();
    if (const auto* entry = ::zar::plugins::registryEntry(reg, kID)) {
      for (const auto& h : entry->UpdateHistory) events.push_back(h.Event);
    }
    return events;
  }
};

TEST_F(LifecycleRoutes, PreconditionsNotesGrantsAndEnable) {
  Serve();
  Reply installed = Install(Package());
  const std::string digest = member(installed.body, "content_digest");
  const std::string tag = installed.Header("etag");
  ASSERT_EQ(tag, "W/\"1\"");
  const std::string d = R"({"content_digest":")" + digest + "\"";

  // Every route but disable wants the current tag, exactly as it was handed out.
  struct Route {
    std::string method, path, body;
  };
  const std::vector<Route> routes = {
      {"POST", kBase + "/approve", d + "}"},
      {"PUT", kBase + "/grants", d + R"(,"grants":[]})"},
      {"POST", kBase + "/enable", d + "}"},
      {"POST", kBase + "/update", R"({"stage_token":"stg-0"})"},
      {"POST", kBase + "/rollback", d + "}"},
      {"POST", kBase + "/quarantine", d + R"(,"reason":"bad"})"},
      {"DELETE", kBase + "/releases/" + digest, ""},
  };
  for (const auto& route : routes) {
    for (const std::string& header : {std::string(), std::string("If-Match: \r\n"), IfMatch("\"1\""),
                                      IfMatch("W/\"0\"")}) {
      SCOPED_TRACE(route.path + " " + header);
      expectProblem(Do(route.method, route.path, route.body, header), 409, "plugin.digest_stale",
                    "If-Match is not the current registry etag");
    }
  }
  EXPECT_EQ(RegistryTag(), tag);

  expectProblem(Do("POST", kBase + "/approve", d + R"(,"note":")" + std::string(4097, 'n') + "\"}", IfMatch(tag)),
                409, "plugin.precondition_failed", "approval note is longer than 4096 characters");
  expectProblem(Do("POST", kBase + "/approve", R"({"content_digest":"  "})", IfMatch(tag)), 400,
                "plugin.invalid_input", "content_digest is required");
  expectProblem(Do("POST", kBase + "/approve", d + R"(,"extra":1})", IfMatch(tag)), 400, "plugin.invalid_input",
                "json: unknown field \"extra\"");
  EXPECT_EQ(RegistryTag(), tag);
  const std::string note(4096, 'n');
  Reply approved = Do("POST", kBase + "/approve", d + R"(,"note":")" + note + "\"}", IfMatch(" " + tag + " "));
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_TRUE(approved.body.starts_with("{\"schema\":\"zar.plugin.http.plugins-approve/v1\",\"etag\":\"W/\\\"2\\\"\","
                                        "\"plugin_id\":\"demo.package\",\"content_digest\":\"" + digest +
                                        "\",\"durable_state\":\"approved\",\"enabled\":false,\"approval\":{"))
      << approved.body;
  EXPECT_EQ(approved.Header("etag"), "W/\"2\"");
  EXPECT_EQ(member(approved.body, "approval.note"), note);
  EXPECT_EQ(member(approved.body, "approval.approved_by"), "operator");

  // grants must be given, even as an empty set.
  for (const std::string& body : {d + "}", d + R"(,"grants":null})"}) {
    expectProblem(Do("PUT", kBase + "/grants", body, IfMatch("W/\"2\"")), 400, "plugin.invalid_input",
                  "grants is required");
  }
  const std::string widened = R"(,"grants":[{"capability":"plugin.state","scope":{"max_bytes":9}}]})";
  expectProblem(Do("PUT", kBase + "/grants", d + widened, IfMatch("W/\"2\"")),
                422, "plugin.grant_widened", "grant capability \"plugin.state\" not requested in manifest");
  expectProblem(Do("PUT", kBase + "/grants", d + R"(,"grants":[{"capability":"plugin.state","scope":[]}]})",
                   IfMatch("W/\"2\"")),
                400, "plugin.invalid_input");
  EXPECT_EQ(RegistryTag(), "W/\"2\"");
  Reply granted = Do("PUT", kBase + "/grants", d + R"(,"grants":[]})", IfMatch("W/\"2\""));
  ASSERT_EQ(granted.status, 200) << granted.body;
  EXPECT_EQ(member(granted.body, "schema"), "zar.plugin.http.plugins-grants/v1");
  EXPECT_EQ(member(granted.body, "grants"), "[]");
  EXPECT_EQ(member(granted.body, "updated_by"), "operator");
  EXPECT_EQ(member(granted.body, "content_digest"), digest);
  EXPECT_TRUE(member(granted.body, "grant_digest").starts_with("sha256:")) << granted.body;
  EXPECT_EQ(member(granted.body, "updated_at"), eng_->Plugins().PluginRegistry().UpdatedAt);
  EXPECT_EQ(granted.Header("etag"), "W/\"3\"");

  const std::string key = "Idempotency-Key: enable-1\r\n";
  Reply enabled = Do("POST", kBase + "/enable", d + "}", IfMatch("W/\"3\"") + key);
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  EXPECT_TRUE(enabled.body.starts_with("{\"schema\":\"zar.plugin.http.plugins-enable/v1\",\"etag\":\"W/\\\"4\\\"\","
                                       "\"plugin_id\":\"demo.package\",\"content_digest\":\"" + digest +
                                       "\",\"durable_state\":\"enabled\",\"enabled\":true"))
      << enabled.body;
  EXPECT_EQ(enabled.Header("etag"), "W/\"4\"");
  EXPECT_EQ(History(), (std::vector<std::string>{"installed", "approved", "grants_updated", "enabled"}));
  // The detail hands out the same history and the grants of the active release, for the
  // plugin's page to show.
  Reply detail = Do("GET", kBase);
  const std::string history = member(detail.body, "plugin.update_history");
  size_t at = 0;
  for (const char* event : {"installed", "approved", "grants_updated", "enabled"}) {
    at = history.find("\"event\":\"" + std::string(event) + "\"", at);
    EXPECT_NE(at, std::string::npos) << event << " in " << history;
  }
  EXPECT_NE(history.find("\"to_content_digest\":\"" + digest + "\""), std::string::npos) << history;
  EXPECT_EQ(member(detail.body, "plugin.grants"), "<none>") << detail.body;  // none granted: left out
  // The enable started the guest's worker.
  const auto& host = eng_->Plugins().host();
  ASSERT_TRUE(host && host->Runtime());
  EXPECT_TRUE(host->Runtime()->hasWorker(kID, digest));

  // The same key replays the first answer; without it the repeat is refused.
  Reply replayed = Do("POST", kBase + "/enable", d + "}", IfMatch("W/\"3\"") + key);
  EXPECT_EQ(replayed.status, 200);
  EXPECT_EQ(replayed.body, enabled.body);
  EXPECT_EQ(replayed.Header("etag"), "W/\"4\"");
  expectProblem(Do("POST", kBase + "/enable", d + "}", IfMatch("W/\"3\"")), 409, "plugin.digest_stale");
  expectProblem(Do("POST", kBase + "/enable", d + "}", IfMatch("W/\"4\"")), 409, "plugin.already_enabled",
                "release is already enabled");
  // Approving an enabled plugin is refused by the host.
  expectProblem(Do("POST", kBase + "/approve", d + "}", IfMatch("W/\"4\"")), 409, "plugin.precondition_failed",
                "approve from enabled");
  EXPECT_EQ(RegistryTag(), "W/\"4\"");
}

TEST_F(LifecycleRoutes, DisableUpdateRollbackQuarantineAndReleaseDelete) {
  Serve();
  const std::string v1 = member(Install(Package()).body, "content_digest");
  ASSERT_EQ(Enable(v1).status, 200);

  // Disable needs no precondition, takes an empty body, and reads its drain timeout as a number.
  expectProblem(Do("POST", kBase + "/disable", R"({"drain_timeout_seconds":"5"})"), 400, "plugin.invalid_input");
  EXPECT_EQ(member(Do("GET", kBase).body, "plugin.durable_state"), "enabled");
  ASSERT_TRUE(eng_->Plugins().host()->Runtime()->hasWorker(kID, v1));
  Reply disabled = Do("POST", kBase + "/disable", "");
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_FALSE(eng_->Plugins().host()->Runtime()->hasWorker(kID, v1));
  EXPECT_EQ(disabled.body, "{\"schema\":\"zar.plugin.http.plugins-disable/v1\",\"etag\":\"" +
                               json::Encode(std::string(disabled.Header("etag"))).value().substr(1) +
                               ",\"plugin_id\":\"demo.package\",\"content_digest\":\"" + v1 +
                               "\",\"durable_state\":\"installed-disabled\",\"enabled\":false}\n");
  EXPECT_EQ(Do("POST", kBase + "/disable", R"({"drain_timeout_seconds":5})").status, 200);

  // Update to a staged release under another id, then under this one.
  auto other = Package("2.0.0");
  other.Manifest.replace(other.Manifest.find("demo.package"), 12, "other.package");
  Reply foreign = Stage(other);
  const std::string update_of_foreign = InstallBody(foreign);
  expectProblem(Do("POST", kBase + "/update", update_of_foreign, IfMatch(RegistryTag())), 409, "plugin.conflict",
                "path id does not match staged package id");
  expectProblem(Do("POST", kBase + "/update", R"({"stage_token":"stg-none"})", IfMatch(RegistryTag())), 404,
                "plugin.stage_not_found");
  Reply staged = Stage(Package("1.1.0"));
  const std::string v2 = member(staged.body, "content_digest");
  Reply updated =
      Do("POST", kBase + "/update", InstallBody(staged), IfMatch(RegistryTag()) + "Idempotency-Key: u\r\n");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(member(updated.body, "schema"), "zar.plugin.http.plugins-update/v1");
  EXPECT_EQ(member(updated.body, "content_digest"), v2);
  EXPECT_EQ(member(updated.body, "previous_content_digest"), v1);
  EXPECT_EQ(member(updated.body, "durable_state"), "installed-disabled");
  EXPECT_EQ(member(updated.body, "enabled"), "false");
  EXPECT_EQ(member(updated.body, "version"), "1.1.0");
  EXPECT_EQ(updated.Header("etag"), RegistryTag());

  Reply rolled = Do("POST", kBase + "/rollback", R"({"content_digest":")" + v1 + R"(","note":"ignored"})",
                    IfMatch(RegistryTag()));
  ASSERT_EQ(rolled.status, 200) << rolled.body;
  EXPECT_EQ(member(rolled.body, "schema"), "zar.plugin.http.plugins-rollback/v1");
  EXPECT_EQ(member(rolled.body, "content_digest"), v1);
  EXPECT_EQ(member(rolled.body, "previous_content_digest"), v2);
  EXPECT_EQ(member(rolled.body, "durable_state"), "approved");
  EXPECT_EQ(member(rolled.body, "version"), "<none>");

  // A repack of 1.0.0 (other bytes, the same version) must be acknowledged to enable.
  Reply repack = Stage(Package("1.0.0", "MIT License, repacked\n"));
  const std::string v3 = member(repack.body, "content_digest");
  std::string update = InstallBody(repack);
  update.back() = ',';
  Reply repacked = Do("POST", kBase + "/update", update + R"("acknowledge_version_repacked":true})",
                      IfMatch(RegistryTag()));
  ASSERT_EQ(repacked.status, 200) << repacked.body;
  expectProblem(Enable(v3), 409, "plugin.version_repacked", "enable requires version-repacked acknowledgement");
  ASSERT_EQ(Do("POST", kBase + "/enable", R"({"content_digest":")" + v3 + R"(","acknowledge_version_repacked":true})",
               IfMatch(RegistryTag()))
                .status,
            200);

  // Quarantine: the reason is checked for blankness here and for its form by the host.
  const std::string q = R"({"content_digest":")" + v3 + R"(","reason":)";
  expectProblem(Do("POST", kBase + "/quarantine", q + R"("  "})", IfMatch(RegistryTag())), 400, "plugin.invalid_input",
                "reason is required");
  expectProblem(Do("POST", kBase + "/quarantine", q + R"("Bad"})", IfMatch(RegistryTag())), 409,
                "plugin.precondition_failed", "quarantine reason must be 1–128 characters matching [a-z][a-z0-9._-]*");
  Reply quarantined = Do("POST", kBase + "/quarantine", q + R"("malware.found"})", IfMatch(RegistryTag()));
  ASSERT_EQ(quarantined.status, 200) << quarantined.body;
  EXPECT_EQ(member(quarantined.body, "durable_state"), "quarantined");
  EXPECT_EQ(member(quarantined.body, "quarantine.reason"), "malware.found");
  EXPECT_EQ(member(quarantined.body, "quarantine.quarantined_by"), "operator");

  // Disabling a quarantined plugin changes nothing, though the answer is the constant one.
  const std::string before = RegistryTag();
  Reply idle = Do("POST", kBase + "/disable", "{}");
  ASSERT_EQ(idle.status, 200) << idle.body;
  EXPECT_EQ(member(idle.body, "durable_state"), "installed-disabled");
  EXPECT_EQ(member(idle.body, "enabled"), "false");
  EXPECT_EQ(idle.Header("etag"), before);
  EXPECT_EQ(RegistryTag(), before);
  EXPECT_EQ(member(Do("GET", kBase).body, "plugin.durable_state"), "quarantined");

  // Release delete, down to the last release.
  expectProblem(Do("DELETE", kBase + "/releases/%20", "", IfMatch(before)), 400, "plugin.invalid_input",
                "content digest is required");
  Reply first = Do("DELETE", kBase + "/releases/" + v3, "", IfMatch(before));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(member(first.body, "schema"), "zar.plugin.http.plugins-release-delete/v1");
  EXPECT_EQ(member(first.body, "removed_content_digest"), v3);
  EXPECT_EQ(member(first.body, "active_content_digest"), "<none>");  // the active one went
  EXPECT_EQ(first.Header("etag"), RegistryTag());
  EXPECT_EQ(Do("DELETE", kBase + "/releases/" + v1, "", IfMatch(RegistryTag())).status, 200);
  Reply last = Do("DELETE", kBase + "/releases/" + v2, "", IfMatch(RegistryTag()));
  ASSERT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(member(last.body, "plugin_id"), "demo.package");
  EXPECT_EQ(::zar::plugins::registryEntry(eng_->Plugins().PluginRegistry(), kID), nullptr);
  expectProblem(Do("GET", kBase), 404, "plugin.not_found");
}

// The update past a plugin's 32 releases is the client's limit, with the remedy in
// its detail, and leaves the registry as it was.
TEST_F(LifecycleRoutes, TheThirtyThirdReleaseIsALimitWithItsRemedy) {
  Serve();
  Reply installed = Install(Package("1.0.0"));
  const std::string oldest = member(installed.body, "content_digest");
  for (int i = 1; i < 32; ++i) {
    Reply updated = Do("POST", kBase + "/update", InstallBody(Stage(Package("1.0." + std::to_string(i)))),
                       IfMatch(RegistryTag()));
    ASSERT_EQ(updated.status, 200) << i << updated.body;
  }
  const std::string tag = RegistryTag();
  Reply refused = Do("POST", kBase + "/update", InstallBody(Stage(Package("1.0.32"))), IfMatch(tag));
  expectProblem(refused, 413, "plugin.limit_exceeded");
  EXPECT_NE(member(refused.body, "detail").find("32 releases"), std::string::npos) << refused.body;
  EXPECT_NE(member(refused.body, "detail").find("zar plugin remove demo.package --digest " + oldest + " --confirm"),
            std::string::npos)
      << refused.body;
  EXPECT_EQ(RegistryTag(), tag);
}

}  // namespace
}  // namespace zar::server::plugin_lifecycle_routes_test
