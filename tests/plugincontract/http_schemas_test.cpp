// The plugin HTTP body documents give the verdicts their routes depend on: a request
// body selected alone, closed records, each body naming its own route.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugincontract/schema/jsonschema/document.h"
#include "plugincontract/schema/jsonschema/jsonschema.h"
#include "plugincontract/schema/registry.h"

namespace zar::plugincontract::schema {
namespace {

TEST(HTTPSchemas, BodiesGetTheRouteVerdicts) {
  const std::string d = "\"sha256:" + std::string(64, 'a') + "\"";
  const std::string install_request =
      R"({"stage_token":"stg-0123456789abcdef0123456789abcdef","archive_digest":)" + d +
      R"(,"content_digest":)" + d + "}";
  struct Case {
    std::string schema;
    std::string body;
    bool valid;
  };
  // A plugin's detail as the plugin page reads it, with history filled in by `history`.
  const auto detail = [&d](const std::string& history) {
    return R"({"schema":"zar.plugin.http.plugins-get/v1","etag":"W/\"4\"","plugin":{"id":"demo.package",)"
           R"("version":"1.0.0","content_digest":)" + d + R"(,"durable_state":"enabled","enabled":true,)"
           R"("releases":[{"content_digest":)" + d + R"(,"version":"1.0.0","release_trust":"unsigned"}],)"
           R"("report":{"id":"demo.package","name":"Demo","version":"1.0.0","content_digest":)" + d +
           R"(,"archive_digest":)" + d + R"(,"license_expression":"MIT","release_trust":"unsigned",)"
           R"("contributions":[],"requested_capabilities":[{"capability":"plugin.progress","granted":true}]},)"
           R"("grants":[{"capability":"plugin.progress"}],"update_history":[)" + history + "]}}";
  };
  const std::vector<Case> cases = {
      {"plugins-get.schema.json",
       detail(R"({"event":"installed","at":"2026-01-02T03:04:05Z"},)"
              R"({"event":"enabled","at":"2026-01-02T03:04:06Z","actor":"admin","to_content_digest":)" + d + "}"),
       true},
      {"plugins-get.schema.json", detail(R"({"event":"exploded","at":"2026-01-02T03:04:05Z"})"), false},
      // A request-body identifier selects the definition alone, never the answer.
      {"plugins-install.schema.json#/$defs/requestBody", install_request, true},
      {"plugins-install.schema.json", install_request, false},
      // Request records refuse members they do not declare.
      {"plugins-install.schema.json#/$defs/requestBody",
       install_request.substr(0, install_request.size() - 1) + R"(,"extra":"x"})", false},
      {"plugins-list.schema.json", R"({"schema":"zar.plugin.http.plugins-list/v1","etag":"W/\"0\"","plugins":[]})",
       true},
      {"plugins-list.schema.json", R"({"schema":"zar.plugin.http.plugins-list/v1","etag":"W/\"0\"","plugins":null})",
       false},
      // The body names its own route.
      {"plugins-list.schema.json", R"({"schema":"zar.plugin.http.plugins-get/v1","etag":"W/\"0\"","plugins":[]})",
       false},
      {"plugins-quarantine.schema.json#/$defs/requestBody", R"({"content_digest":)" + d + R"(,"reason":"Bad"})", false},
      {"plugins-grants.schema.json#/$defs/requestBody", R"({"content_digest":)" + d + R"(,"grants":[]})", true},
      {"plugins-grants.schema.json#/$defs/requestBody", R"({"content_digest":)" + d + "}", false},
      {"plugins-disable.schema.json#/$defs/requestBody", "{}", true},
      {"plugins-trust-store-add-key.schema.json#/$defs/requestBody",
       R"({"key_id":"k1","public_key":"x","display_name":"K","allowed_plugin_ids":["A.b"]})", false},
      {"plugins-trust-store.schema.json", R"({"schema":"zar.plugin.http.plugins-trust-store/v1","keys":[]})", true},
      {"http-common.schema.json#/$defs/problem",
       R"({"schema":"zar.plugin.problem/v1","code":"plugin.not_found","title":"Plugin identity unknown",)"
       R"("detail":"Plugin identity unknown","retryable":false})",
       true},
      // "fields" is left out when empty, never written as {}.
      {"http-common.schema.json#/$defs/problem",
       R"({"schema":"zar.plugin.problem/v1","code":"plugin.internal","title":"Host internal error",)"
       R"("detail":"internal error","retryable":false,"fields":{}})",
       false},
  };
  auto c = NewCompiler("");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  for (const auto& tc : cases) {
    auto schema = c->Compile(std::string(kHTTPBaseAddress) + "http/" + tc.schema);
    ASSERT_TRUE(schema.has_value()) << tc.schema << ": " << schema.error().Message();
    auto body = jsonschema::ParseJSON(tc.body);
    ASSERT_TRUE(body.has_value()) << tc.body;
    EXPECT_EQ(schema->Validate(*body).has_value(), tc.valid) << tc.schema << " " << tc.body;
  }
}

}  // namespace
}  // namespace zar::plugincontract::schema
