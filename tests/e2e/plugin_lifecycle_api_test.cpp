// The lifecycle, trust store and state routes of the built executable's server: a
// package with the echo guest installed, approved, granted and enabled (the server
// starting its worker), each step with the entity tag of the last answer; a stale tag
// refused; a publisher key imported and revoked under the store's version; the
// plugin's private state purged only when confirmed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../support/plugin_package.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/json.h"
#include "served.h"

namespace zar::e2e::plugin_lifecycle_api {
namespace {

std::string field(const std::string& body, std::string_view name) {
  auto v = json::Parse(body);
  const json::Value* m = v ? v->Get(name) : nullptr;
  if (!m) return "<none>";
  return m->IsString() ? m->AsString() : json::Encode(*m).value_or("");
}

class PluginLifecycleAPI : public ServedProject {};

TEST_F(PluginLifecycleAPI, InstallApproveGrantEnableTrustAndPurge) {
  Serve();
  std::string module = zar::testing::ReadFile(std::string(ZAR_PLUGIN_GUEST_DIR) + "/echo.wasm");
  ASSERT_TRUE(module.starts_with(std::string("\0asm", 4))) << "echo.wasm not built";
  Reply staged = Post("/api/v1/plugins/stages", zar::testing::MinimalPluginPackage(module).Zip(),
                      {{"Content-Type", "application/vnd.zar.plugin+zip"}});
  ASSERT_EQ(staged.status, 200) << staged.body;
  const std::string digest = field(staged.body, "content_digest");
  Reply installed = Post("/api/v1/plugins/demo.package/install",
                         R"({"stage_token":")" + field(staged.body, "stage_token") + R"(","archive_digest":")" +
                             field(staged.body, "archive_digest") + R"(","content_digest":")" + digest + R"("})");
  ASSERT_EQ(installed.status, 200) << installed.body;

  const std::string d = R"({"content_digest":")" + digest + "\"";
  Reply stale = Post("/api/v1/plugins/demo.package/approve", d + "}", {{"If-Match", "W/\"0\""}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(field(stale.body, "code"), "plugin.digest_stale");
  Reply approved = Post("/api/v1/plugins/demo.package/approve", d + "}", {{"If-Match", installed.Header("etag")}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  Reply granted = Http(port_, "PUT", "/api/v1/plugins/demo.package/grants",
                       {{"If-Match", approved.Header("etag")}, {"Content-Type", "application/json"}},
                       d + R"(,"grants":[]})");
  ASSERT_EQ(granted.status, 200) << granted.body;
  Reply enabled = Post("/api/v1/plugins/demo.package/enable", d + "}", {{"If-Match", granted.Header("etag")}});
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  EXPECT_EQ(field(enabled.body, "durable_state"), "enabled");
  EXPECT_EQ(field(Get("/api/v1/plugins/demo.package").body, "etag"), enabled.Header("etag"));

  // A publisher key: the first import needs no version, the revoke the one it answered.
  const std::string key = base::Base64Encode(
      base::HexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a").value());
  Reply imported = Post("/api/v1/plugins/trust-store/keys",
                        R"({"key_id":"demo","public_key":")" + key +
                            R"(","display_name":"Demo","allowed_plugin_ids":["demo.*"]})");
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.Header("etag"), field(imported.body, "updated_at"));
  Reply revoked = Post("/api/v1/plugins/trust-store/keys/demo/revoke", "", {{"If-Match", imported.Header("etag")}});
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(Get("/api/v1/plugins/trust-store").Header("etag"), revoked.Header("etag"));

  // The private state goes only when confirmed.
  const std::filesystem::path data = dir_ / ".zevarizov/plugins/data/demo.package";
  zar::testing::WriteFile(data / "marker", "x");
  Reply refused = Http(port_, "DELETE", "/api/v1/plugins/demo.package/state");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_TRUE(std::filesystem::exists(data / "marker"));
  Reply purged = Http(port_, "DELETE", "/api/v1/plugins/demo.package/state", {{"Content-Type", "application/json"}},
                      R"({"confirm":true})");
  ASSERT_EQ(purged.status, 200) << purged.body;
  EXPECT_EQ(field(purged.body, "purged"), "true");
  EXPECT_FALSE(std::filesystem::exists(data));
  EXPECT_NE(Get("/api/v1/plugins/demo.package").body.find("\"durable_state\":\"enabled\""), std::string::npos);
}

}  // namespace
}  // namespace zar::e2e::plugin_lifecycle_api
