// The trust store, settings and state purge routes through a real server over a real
// engine and host: keys imported in every accepted form and revoked under the store's
// bare-timestamp version; the settings of an enabled package that declares a form, read
// and saved under their own weak tag; the purge of a plugin's private state. A refusal
// leaves the trust-store file, the stored settings and the data folder as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/ids.h"
#include "plugin_http.h"
#include "plugins/host/registry.h"
#include "plugins/trust/trust_store.h"

namespace zar::server::plugin_trust_settings_routes_test {
namespace {

using namespace plugin_http;

// The public key of the first Ed25519 test vector of RFC 8032.
const std::string kRawKey =
    base::HexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a").value();
const std::string kDERPrefix{"\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12};

constexpr std::string_view kRSAPublicPEM = R"(-----BEGIN PUBLIC KEY-----
MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDBDX+IQBvMMTIUgxLlvCONk2Q8
1D3Ve53DiG8BLEWocsr1SDRvqrUVJyPkbn/ZkbEKa8uRY1DRZMa/FPSYMAo7viaK
jobA4NCgh+HGTnxtmwVbMkzUqUqdjhTAv58WLUCuFjH3xnnxvmzAOBNuyxmdaDxO
XdoBT14ec837a5lfGwIDAQAB
-----END PUBLIC KEY-----
)";

std::string addKey(std::string_view id, std::string_view public_key) {
  return R"({"key_id":")" + std::string(id) + R"(","public_key":)" + json::Encode(std::string(public_key)).value() +
         R"(,"display_name":"Demo publisher","allowed_plugin_ids":["demo.*"]})";
}

class TrustSettingsRoutes : public PluginServer {
 protected:
  std::string StoreFile() { return zar::testing::ReadFile(::zar::plugins::TrustStorePath(root_)); }
};

TEST_F(TrustSettingsRoutes, TrustStoreImportRevokeAndVersions) {
  Serve();
  const std::string keys = "/api/v1/plugins/trust-store/keys";
  Reply empty = Do("GET", "/api/v1/plugins/trust-store");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.headers.count("etag"), 0u);
  EXPECT_EQ(empty.body, "{\"schema\":\"zar.plugin.http.plugins-trust-store/v1\",\"keys\":[]}\n");
  // A store never written has no version: any If-Match names another one.
  expectProblem(Do("POST", keys, addKey("pem", kRSAPublicPEM), IfMatch("2026-10-27T02:09:32Z")), 409,
                "plugin.conflict", "If-Match is not the current trust-store updated_at");

  // What is not one Ed25519 key, refused whole.
  for (const std::string& bad : {base::Base64Encode(kRawKey.substr(0, 31)), std::string(kRSAPublicPEM),
                                 base::HexEncode(kRawKey)}) {
    SCOPED_TRACE(bad);
    expectProblem(Do("POST", keys, addKey("bad", bad)), 400, "plugin.invalid_input",
                  "public_key is not a usable Ed25519 public key");
  }
  EXPECT_FALSE(std::filesystem::exists(::zar::plugins::TrustStorePath(root_)));

  const std::string pem = "-----BEGIN PUBLIC KEY-----\n" + base::Base64Encode(kDERPrefix + kRawKey) +
                          "\n-----END PUBLIC KEY-----\n";
  Reply first = Do("POST", keys, addKey("pem", pem));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(member(first.body, "schema"), "zar.plugin.http.plugins-trust-store-add-key/v1");
  const std::string v1 = first.Header("etag");
  EXPECT_TRUE(std::regex_match(v1, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << v1;
  EXPECT_EQ(member(first.body, "updated_at"), v1);
  // The version goes back bare: quoted or weak it is another text.
  for (const std::string& sent : {"\"" + v1 + "\"", "W/\"" + v1 + "\"", std::string()}) {
    expectProblem(Do("POST", keys, addKey("der", base::Base64Encode(kDERPrefix + kRawKey)), IfMatch(sent)), 409,
                  "plugin.conflict", "If-Match is not the current trust-store updated_at");
  }
  Reply der = Do("POST", keys, addKey("der", base::Base64Encode(kDERPrefix + kRawKey)), IfMatch(v1));
  ASSERT_EQ(der.status, 200) << der.body;
  // Two changes within one second still leave two versions.
  EXPECT_NE(der.Header("etag"), v1);
  Reply raw = Do("POST", keys, addKey("raw", base::Base64Encode(kRawKey)), IfMatch(der.Header("etag")));
  ASSERT_EQ(raw.status, 200) << raw.body;
  auto stored = json::Parse(raw.body);
  ASSERT_TRUE(stored);
  const json::Value* list = stored->Get("keys");
  ASSERT_TRUE(list && list->Size() == 3) << raw.body;
  for (size_t i = 0; i < 3; ++i) {
    const json::Value& key = (*list)[i];
    ASSERT_NE(key.Get("public_key"), nullptr) << raw.body;
    EXPECT_EQ(key.Get("public_key")->AsString(), base::Base64Encode(kRawKey)) << i;
    EXPECT_EQ(key.Get("created_by")->AsString(), "operator");
    EXPECT_EQ(key.Get("revoked_at"), nullptr);
  }
  std::string version = raw.Header("etag");
  EXPECT_EQ(Do("GET", "/api/v1/plugins/trust-store").Header("etag"), version);

  // Revoke: the key id first, then the version.
  expectProblem(Do("POST", keys + "/%20%20/revoke"), 400, "plugin.invalid_input", "key_id is required");
  expectProblem(Do("POST", keys + "/pem/revoke"), 409, "plugin.conflict");
  expectProblem(Do("POST", keys + "/nobody/revoke", "", IfMatch(version)), 404, "plugin.not_found",
                "unknown trust-store key nobody");
  Reply revoked = Do("POST", keys + "/pem/revoke", "", IfMatch(version));
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(member(revoked.body, "schema"), "zar.plugin.http.plugins-trust-store-revoke/v1");
  version = revoked.Header("etag");
  EXPECT_EQ(member(revoked.body, "updated_at"), version);
  expectProblem(Do("POST", keys + "/pem/revoke", "", IfMatch(version)), 409, "plugin.precondition_failed",
                "trust-store key \"pem\" is already revoked");
  // A revoked id stays taken.
  expectProblem(Do("POST", keys, addKey("pem", base::Base64Encode(kRawKey)), IfMatch(version)), 400,
                "plugin.invalid_input", "trust-store key_id \"pem\" already exists");
  Reply listed = Do("GET", "/api/v1/plugins/trust-store");
  EXPECT_EQ(member(listed.body, "updated_at"), version);
  EXPECT_NE(listed.body.find("\"revoked_by\":\"operator\""), std::string::npos) << listed.body;

  // 256 keys at most, revoked ones counted.
  for (int i = 3; i < 256; ++i) {
    Reply added = Do("POST", keys, addKey("k" + std::to_string(i), base::Base64Encode(kRawKey)), IfMatch(version));
    ASSERT_EQ(added.status, 200) << i << ": " << added.body;
    version = added.Header("etag");
  }
  const std::string full = StoreFile();
  expectProblem(Do("POST", keys, addKey("k256", base::Base64Encode(kRawKey)), IfMatch(version)), 413,
                "plugin.limit_exceeded", "trust-store may contain at most 256 keys");
  EXPECT_EQ(StoreFile(), full);
  EXPECT_EQ(Do("GET", "/api/v1/plugins/trust-store").Header("etag"), version);

  // A read-only server still lists the keys and refuses both changes.
  server_.reset();
  (void)eng_->Close();
  server_.emplace();
  Serve("[server]\nreadOnly = true\n");
  EXPECT_EQ(Do("GET", "/api/v1/plugins/trust-store").Header("etag"), version);
  expectProblem(Do("POST", keys, addKey("k300", base::Base64Encode(kRawKey)), IfMatch(version)), 403,
                "plugin.read_only_mode");
  expectProblem(Do("POST", keys + "/der/revoke", "", IfMatch(version)), 403, "plugin.read_only_mode");
  EXPECT_EQ(StoreFile(), full);
}

// A form of a text, a number with enum, a switch and a free note, all with defaults.
constexpr std::string_view kSettingsSchema =
    R"({"type":"object","additionalProperties":false,"properties":{)"
    R"("mode":{"type":"string","title":"Mode","enum":["a","b"],"default":"a"},)"
    R"("count":{"type":"integer","default":3},"note":{"type":"string","default":""}}})";

class SettingsRoutes : public PluginServer {
 protected:
  // The package with the form, installed, approved and granted nothing; its digest.
  std::string Installed() {
    auto pkg = zar::testing::MinimalPluginPackage(guestModule("echo.wasm"));
    pkg.Manifest += "\n[contributions.settings]\nschema = \"settings.json\"\ntitle = \"Demo form\"\n";
    pkg.Set("settings.json", std::string(kSettingsSchema));
    Reply installed = Install(pkg);
    const std::string digest = member(installed.body, "content_digest");
    const std::string d = R"({"content_digest":")" + digest + "\"";
    EXPECT_EQ(Do("POST", "/api/v1/plugins/demo.package/approve", d + "}", IfMatch(RegistryTag())).status, 200);
    EXPECT_EQ(Do("PUT", "/api/v1/plugins/demo.package/grants", d + R"(,"grants":[]})", IfMatch(RegistryTag())).status,
              200);
    return digest;
  }
  void EnableIt(const std::string& digest) {
    Reply on = Do("POST", "/api/v1/plugins/demo.package/enable", R"({"content_digest":")" + digest + "\"}",
                  IfMatch(RegistryTag()));
    ASSERT_EQ(on.status, 200) << on.body;
  }
  static std::string Put(const std::string& digest, const std::string& values) {
    return R"({"content_digest":")" + digest + R"(","values":)" + values + "}";
  }
  std::string DataDir(std::string_view id = "demo.package") {
    return base::Join(root_, ".zevarizov/plugins/data/" + std::string(id));
  }
};

TEST_F(SettingsRoutes, ReadAndSaveUnderTheSettingsTag) {
  Serve();
  const std::string digest = Installed();
  const std::string get = "/api/v1/plugin-settings/demo.package?content_digest=" + digest;
  const std::string put = "/api/v1/plugin-settings/demo.package";
  expectProblem(Do("GET", get), 409, "plugin.precondition_failed", "settings are available only for enabled plugins");
  EnableIt(digest);

  expectProblem(Do("GET", put), 400, "plugin.invalid_input", "content_digest is required");
  expectProblem(Do("GET", put + "?content_digest=%20"), 400, "plugin.invalid_input", "content_digest is required");
  expectProblem(Do("GET", put + "?content_digest=" + "sha256:" + std::string(64, '0')), 409, "plugin.digest_stale",
                "settings digest is not the active content digest");

  Reply first = Do("GET", get);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("etag"), "W/\"0\"");
  EXPECT_EQ(member(first.body, "etag"), "W/\"0\"");
  EXPECT_EQ(member(first.body, "schema"), "zar.plugin.http.plugins-settings-get/v1");
  EXPECT_EQ(member(first.body, "title"), "Demo form");
  EXPECT_EQ(member(first.body, "state_schema_version"), "1.0.0");
  EXPECT_EQ(member(first.body, "values"), R"({"count":3,"mode":"a","note":""})");
  EXPECT_EQ(member(first.body, "hint"), "<none>");
  auto fields = json::Parse(member(first.body, "fields"));
  ASSERT_TRUE(fields && fields->Size() == 3) << first.body;

  // Bad values, refused before any tag is looked at.
  struct Case {
    std::string values, detail;
  };
  const std::vector<Case> cases = {
      {R"({"mode":"a","count":3})", "missing settings field \"note\""},
      {R"({"mode":"a","count":3,"note":"","x":1})", "unknown settings field \"x\""},
      {R"({"mode":"c","count":3,"note":""})", "settings field \"mode\" value is not in enum"},
      {R"({"mode":"a","count":1.5,"note":""})", "settings field \"count\": expected integer"},
  };
  for (const auto& c : cases) {
    expectProblem(Do("PUT", put, Put(digest, c.values)), 400, "plugin.invalid_input", c.detail);
  }
  for (const std::string& body : {R"({"content_digest":")" + digest + "\"}", Put(digest, "null")}) {
    expectProblem(Do("PUT", put, body), 400, "plugin.invalid_input", "values is required");
  }
  expectProblem(Do("PUT", put, Put(" ", "{}")), 400, "plugin.invalid_input", "content_digest is required");
  EXPECT_EQ(Do("GET", get).Header("etag"), "W/\"0\"");

  const std::string values = R"({"mode":"b","count":5,"note":"hi"})";
  Reply saved = Do("PUT", put, Put(digest, values));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.Header("etag"), "W/\"1\"");
  EXPECT_EQ(member(saved.body, "schema"), "zar.plugin.http.plugins-settings-put/v1");
  EXPECT_EQ(member(saved.body, "values"), R"({"count":5,"mode":"b","note":"hi"})");
  expectProblem(Do("PUT", put, Put(digest, values)), 409, "plugin.conflict", "settings etag is required");
  expectProblem(Do("PUT", put, Put(digest, values), IfMatch("W/\"0\"")), 409, "plugin.conflict",
                "settings etag is stale");
  expectProblem(Do("PUT", put, Put(digest, values), IfMatch("W/\"7\"")), 409, "plugin.conflict",
                "etag \"W/\\\"7\\\"\" does not match \"W/\\\"1\\\"\"");
  // Over the 1 MiB quota once encoded ('<' is written as six bytes), within the body limit.
  const std::string big = R"({"mode":"a","count":3,"note":")" + std::string(200000, '<') + "\"}";
  expectProblem(Do("PUT", put, Put(digest, big), IfMatch("W/\"1\"")), 413, "plugin.limit_exceeded",
                "single record exceeds quota");
  Reply again = Do("GET", get);
  EXPECT_EQ(again.Header("etag"), "W/\"1\"");
  EXPECT_EQ(member(again.body, "values"), R"({"count":5,"mode":"b","note":"hi"})");
  Reply second = Do("PUT", put, Put(digest, R"({"mode":"a","count":2.0,"note":""})"), IfMatch(" W/\"1\" "));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.Header("etag"), "W/\"2\"");
  EXPECT_EQ(member(second.body, "values"), R"({"count":2,"mode":"a","note":""})");
}

TEST_F(SettingsRoutes, PurgeNeedsConfirmationAndRemovesTheDataFolder) {
  Serve();
  const std::string digest = Installed();
  EnableIt(digest);
  const std::string get = "/api/v1/plugin-settings/demo.package?content_digest=" + digest;
  ASSERT_EQ(Do("PUT", "/api/v1/plugin-settings/demo.package", Put(digest, R"({"mode":"b","count":1,"note":""})"))
                .status,
            200);
  ASSERT_TRUE(std::filesystem::exists(DataDir()));
  const std::string state = "/api/v1/plugins/demo.package/state";
  const std::string tag = RegistryTag();

  for (const std::string& body : {std::string(), std::string("{\"confirm\":false}")}) {
    expectProblem(Do("DELETE", state, body), 409, "plugin.precondition_failed", "purge-state requires confirm true");
  }
  expectProblem(Do("DELETE", state, R"({"confirm":"yes"})"), 400, "plugin.invalid_input");
  // An id that would climb out of the data folder names no plugin.
  zar::testing::WriteFile(base::Join(DataDir("x..y"), "keep"), "kept");
  expectProblem(Do("DELETE", "/api/v1/plugins/x..y/state", R"({"confirm":true})"), 404, "plugin.not_found",
                "unknown plugin x..y");
  EXPECT_TRUE(std::filesystem::exists(base::Join(DataDir("x..y"), "keep")));
  EXPECT_TRUE(std::filesystem::exists(DataDir()));
  EXPECT_EQ(RegistryTag(), tag);

  Reply purged = Do("DELETE", state, R"({"confirm":true})");
  ASSERT_EQ(purged.status, 200) << purged.body;
  const auto reg = eng_->Plugins().PluginRegistry();
  EXPECT_EQ(purged.body, "{\"schema\":\"zar.plugin.http.plugins-state-delete/v1\",\"etag\":" +
                             json::Encode(::zar::plugins::nextETag(tag)).value() +
                             ",\"plugin_id\":\"demo.package\",\"purged\":true,\"purged_at\":\"" + reg.UpdatedAt +
                             "\"}\n");
  EXPECT_EQ(purged.Header("etag"), ::zar::plugins::nextETag(tag));
  EXPECT_FALSE(std::filesystem::exists(DataDir()));
  // Still enabled, back to the defaults.
  Reply fresh = Do("GET", get);
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.Header("etag"), "W/\"0\"");
  EXPECT_EQ(member(fresh.body, "values"), R"({"count":3,"mode":"a","note":""})");
}

}  // namespace
}  // namespace zar::server::plugin_trust_settings_routes_test
