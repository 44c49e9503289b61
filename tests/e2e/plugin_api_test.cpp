// The plugin management routes of the built executable's server: a package with a real
// guest module uploaded, installed under its id (the install replayed by its key after
// the stage is gone), listed with its icon; an oversized upload and a foreign origin
// refused as plugin problems before any stage is made.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../support/plugin_package.h"
#include "base/json.h"
#include "served.h"

namespace zar::e2e {
namespace {

constexpr std::string_view kPackageType = "application/vnd.zar.plugin+zip";

std::string jsonMember(const std::string& body, std::string_view name) {
  auto v = json::Parse(body);
  const json::Value* m = v ? v->Get(name) : nullptr;
  if (!m) return "<none>";
  return m->IsString() ? m->AsString() : json::Encode(*m).value_or("");
}

size_t stageFolders(const std::filesystem::path& root) {
  std::error_code ec;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(root / ".zevarizov/plugins/staging", ec)) {
    n += e.path().filename().string().starts_with("stg-");
  }
  return n;
}

class PluginAPI : public ServedProject {};

TEST_F(PluginAPI, UploadInstallReplayListAndIcon) {
  Serve();
  std::string module = zar::testing::ReadFile(std::string(ZAR_PLUGIN_GUEST_DIR) + "/echo.wasm");
  ASSERT_TRUE(module.starts_with(std::string("\0asm", 4))) << "echo.wasm not built";
  const std::string zip = zar::testing::MinimalPluginPackage(module).Zip();

  Reply foreign = Post("/api/v1/plugins/stages", zip,
                       {{"Content-Type", std::string(kPackageType)}, {"Origin", "http://evil"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.Header("content-type"), "application/problem+json; charset=utf-8");
  EXPECT_EQ(jsonMember(foreign.body, "code"), "plugin.csrf_invalid");
  Reply oversized = Http(port_, "POST", "/api/v1/plugins/stages",
                         {{"Content-Type", std::string(kPackageType)}, {"Content-Length", "67108865"}});
  EXPECT_EQ(oversized.status, 413);
  EXPECT_EQ(jsonMember(oversized.body, "code"), "plugin.archive_too_large");
  EXPECT_EQ(stageFolders(dir_.Path()), 0u);

  Reply staged = Post("/api/v1/plugins/stages", zip, {{"Content-Type", std::string(kPackageType)}});
  ASSERT_EQ(staged.status, 200) << staged.body;
  const std::string install = R"({"stage_token":")" + jsonMember(staged.body, "stage_token") +
                              R"(","archive_digest":")" + jsonMember(staged.body, "archive_digest") +
                              R"(","content_digest":")" + jsonMember(staged.body, "content_digest") + R"("})";
  Reply installed = Post("/api/v1/plugins/demo.package/install", install, {{"Idempotency-Key", "first"}});
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(jsonMember(installed.body, "durable_state"), "installed-disabled");
  Reply again = Post("/api/v1/plugins/demo.package/install", install, {{"Idempotency-Key", "first"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, installed.body);
  EXPECT_EQ(again.Header("etag"), installed.Header("etag"));
  EXPECT_EQ(stageFolders(dir_.Path()), 0u);

  Reply list = Get("/api/v1/plugins");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.Header("etag"), installed.Header("etag"));
  EXPECT_NE(list.body.find("\"id\":\"demo.package\""), std::string::npos) << list.body;
  Reply icon = Get("/api/v1/plugins/demo.package/icons/current");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.Header("content-type"), "image/svg+xml");
  EXPECT_EQ(icon.body, zar::testing::kPackageIcon);
}

}  // namespace
}  // namespace zar::e2e
