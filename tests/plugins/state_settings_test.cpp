// Plugin settings over a real host and an installed, enabled package declaring a form:
// defaults before the first write, the etag rules of writes, complete value sets, and
// the refusals for releases that may not be configured.
#include "plugins/state/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "plugincontract/problem/problem.h"
#include "plugins/state/records.h"
#include "plugins/state/transactions.h"
#include "host_fixtures.h"
#include "lifecycle_fixture.h"
#include "lifecycle_project.h"

namespace zar::plugins::state {
namespace settings_test {
namespace {

using lifecycle_project::kID;
using lifecycle_project::packageOf;
using lifecycle_project::Project;

constexpr std::string_view kSchema =
    R"({"type":"object","properties":{"mode":{"type":"string","enum":["a","b"],"default":"a"},)"
    R"("count":{"type":"integer","default":3},"on":{"type":"boolean","default":false}}})";

std::string enabledWithSettings(Project& p) {
  auto pkg = packageOf("1.0.0",
                       "\n[[requests]]\ncapability = \"plugin.state\"\n"
                       "[contributions.settings]\nschema = \"settings.json\"\ntitle = \"Demo form\"\n"
                       "[x.\"zar.state\"]\nwriter_version = \"1.0.0\"\n");
  pkg.Set("settings.json", std::string(kSchema));
  std::string digest = p.install(pkg);
  p.approve(digest);
  p.grantRequests(digest);
  p.enable(digest);
  return digest;
}

json::Value values(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value::MakeObject();
}

std::string codeOf(const Result<PluginSettings>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return "<ok>";
  const auto* issue = r.error().As<plugincontract::PackageIssue>();
  return issue ? issue->Code + ": " + issue->Detail : r.error().Message();
}

TEST(StateSettings, DefaultsThenEtagGuardedWrites) {
  Project p;
  std::string digest = enabledWithSettings(p);
  ASSERT_FALSE(digest.empty());

  auto unsaved = PluginGetSettings(p.host.get(), kID, digest);
  ASSERT_TRUE(unsaved) << unsaved.error().Message();
  EXPECT_EQ(unsaved->ETag, "W/\"0\"");
  EXPECT_EQ(unsaved->Title, "Demo form");
  EXPECT_EQ(unsaved->StateSchemaVersion, "1.0.0");
  EXPECT_EQ(unsaved->Fields.size(), 3u);
  EXPECT_EQ(json::Encode(unsaved->Values).value(), R"({"count":3,"mode":"a","on":false})");

  const json::Value full = values(R"({"mode":"b","count":5.0,"on":true})");
  auto first = PluginPutSettings(p.host.get(), kID, digest, full, "W/\"0\"");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->ETag, "W/\"1\"");
  EXPECT_EQ(codeOf(PluginPutSettings(p.host.get(), kID, digest, full, "W/\"0\"")),
            "plugin.conflict: settings etag is stale");
  EXPECT_EQ(codeOf(PluginPutSettings(p.host.get(), kID, digest, full, "")),
            "plugin.conflict: settings etag is required");
  EXPECT_EQ(codeOf(PluginPutSettings(p.host.get(), kID, digest, full, "W/\"7\"")).substr(0, 15), "plugin.conflict");
  // Every declared field in every write, and nothing undeclared.
  EXPECT_TRUE(codeOf(PluginPutSettings(p.host.get(), kID, digest, values(R"({"mode":"a","count":1})"), "W/\"1\""))
                  .starts_with("plugin.invalid_input"));
  EXPECT_TRUE(codeOf(PluginPutSettings(p.host.get(), kID, digest,
                                       values(R"({"mode":"a","count":1,"on":false,"x":1})"), "W/\"1\""))
                  .starts_with("plugin.invalid_input"));
  auto stored = pluginStateGet(p.dir.Path(), kID, "settings");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ETag, "W/\"1\"");
  EXPECT_EQ(stored->MediaType, "application/json");
  EXPECT_EQ(json::Encode(decodeSettingsValues(stored->Bytes).value()).value(), R"({"count":5,"mode":"b","on":true})");

  auto second = PluginPutSettings(p.host.get(), kID, digest, values(R"({"mode":"a","count":1,"on":false})"), "W/\"1\"");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->ETag, "W/\"2\"");
  auto read = PluginGetSettings(p.host.get(), kID, digest);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->ETag, "W/\"2\"");
  EXPECT_EQ(json::Encode(read->Values).value(), R"({"count":1,"mode":"a","on":false})");

  // A migration's commit or rollback would write over it, so no write while one runs.
  ASSERT_TRUE(beginStateMigration(p.host->StateStore(), kID, digest, "migrate", "2.0.0", "", ""));
  EXPECT_EQ(codeOf(PluginPutSettings(p.host.get(), kID, digest, values(R"({"mode":"b","count":1,"on":false})"),
                                     "W/\"2\"")),
            "plugin.conflict: migration session is active");
  endStateMigration(p.host->StateStore(), kID);
  EXPECT_EQ(pluginStateGet(p.dir.Path(), kID, "settings")->ETag, "W/\"2\"");
}

TEST(StateSettings, ReleasesThatMayNotBeConfigured) {
  Project p;
  std::string digest = enabledWithSettings(p);
  EXPECT_EQ(codeOf(PluginGetSettings(nullptr, kID, digest)), "plugin.not_found: plugins not loaded");
  EXPECT_EQ(codeOf(PluginGetSettings(p.host.get(), kID, " ")), "plugin.digest_stale: settings require a content digest");
  EXPECT_EQ(codeOf(PluginGetSettings(p.host.get(), kID, hosttest::FakeDigest('e'))),
            "plugin.digest_stale: settings digest is not the active content digest");
  EXPECT_EQ(codeOf(PluginGetSettings(p.host.get(), "demo.none", digest)), "plugin.not_found: unknown plugin demo.none");

  // Stored under another state schema version than the release writes.
  ASSERT_TRUE(pluginStatePut(p.dir.Path(), kID, "settings", "application/json", "", "{}", "0.9.0", 0));
  EXPECT_EQ(codeOf(PluginGetSettings(p.host.get(), kID, digest)),
            "plugin.state_incompatible: settings state_schema_version does not match manifest");
  ASSERT_TRUE(pluginStatePut(p.dir.Path(), kID, "settings", "application/json", "", "[1]", "1.0.0", 0));
  EXPECT_EQ(codeOf(PluginGetSettings(p.host.get(), kID, digest)),
            "plugin.invalid_input: settings bytes are not valid JSON");
}

}  // namespace
}  // namespace settings_test
}  // namespace zar::plugins::state
