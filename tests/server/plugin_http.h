// What the plugin route suites share: a real server on a loopback port over a real
// engine whose enabled plugins run in `zar plugin-worker` children, one request per
// connection (its body plain or chunked), members of a JSON answer by dotted path, the
// plugin problem check, and a package staged and installed through the routes.
// Header-only; one fixture per test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "../net/testclient.h"
#include "../support/plugin_package.h"
#include "../support/tempdir.h"
#include "app/engine.h"
#include "app/plugins/project_plugins.h"
#include "base/json.h"
#include "base/pathutil.h"
#include "loopback_server.h"

namespace zar::server::plugin_http {

using net::testing::Client;
using net::testing::Reply;

inline constexpr std::string_view kPackageType = "application/vnd.zar.plugin+zip";
inline constexpr std::string_view kProblemType = "application/problem+json; charset=utf-8";

inline std::string guestModule(std::string_view name) {
  std::string bytes = zar::testing::ReadFile(std::string(ZAR_PLUGIN_GUEST_DIR) + "/" + std::string(name));
  EXPECT_TRUE(bytes.starts_with(std::string("\0asm", 4))) << name << " not built";
  return bytes;
}

// The member at a dotted path: strings bare, anything else as compact JSON; "<none>"
// when absent, "<no json>" when the body is not JSON.
inline std::string member(const std::string& body, std::string_view path) {
  auto v = json::Parse(body);
  if (!v) return "<no json>";
  const json::Value* m = &*v;
  size_t start = 0;
  while (m && start <= path.size()) {
    size_t dot = path.find('.', start);
    m = m->Get(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!m) return "<none>";
  return m->IsString() ? m->AsString() : json::Encode(*m).value_or("");
}

inline void expectProblem(const Reply& r, int status, std::string_view code, std::string_view detail = {}) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.Header("content-type"), kProblemType) << r.body;
  EXPECT_EQ(member(r.body, "schema"), "zar.plugin.problem/v1") << r.body;
  EXPECT_EQ(member(r.body, "code"), code) << r.body;
  if (!detail.empty()) {
    EXPECT_EQ(member(r.body, "detail"), detail) << r.body;
  }
  EXPECT_TRUE(r.body.ends_with("}\n")) << r.body;
}

class PluginServer : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ZAR_WORKER_EXE", ZAR_BIN, 1); }
  void TearDown() override {
    server_.reset();
    if (eng_) (void)eng_->Close();
    ::unsetenv("ZAR_WORKER_EXE");
  }
  void Serve(const std::string& config = "") {
    zar::testing::WriteFile(base::Join(root_, ".zevarizov/config.toml"), config);
    auto e = app::Engine::Open(root_);
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    eng_ = *e;
    ASSERT_TRUE(eng_->Plugins().hostLoaded());
    ASSERT_TRUE(server_->Start(eng_));
    addr_ = server_->Addr();
  }
  // One request on its own connection; the body sent with its length unless chunked.
  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           const std::string& headers = "", std::string_view type = "application/json", bool chunked = false) {
    Client c(addr_);
    std::string extra = headers;
    std::string sent = body;
    if (method != "GET" && method != "HEAD") {
      if (!type.empty()) extra += "Content-Type: " + std::string(type) + "\r\n";
      if (chunked) {
        extra += "Transfer-Encoding: chunked\r\n";
        sent.clear();
        if (!body.empty()) {
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", body.size());
          sent = size + body + "\r\n";
        }
        sent += "0\r\n\r\n";
      } else {
        extra += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      }
    }
    c.Send(net::testing::Req(method, target, extra, sent));
    auto reply = c.Read(method == "HEAD", std::chrono::seconds(120));
    EXPECT_TRUE(reply.has_value()) << method << " " << target;
    return reply.value_or(Reply{});
  }
  // The registry's current entity tag.
  std::string RegistryTag() { return eng_->Plugins().PluginRegistry().ETag; }
  static std::string IfMatch(std::string_view tag) { return "If-Match: " + std::string(tag) + "\r\n"; }

  // Stages and installs pkg under its id; the install answer (status 200 checked).
  Reply Install(const zar::testing::PluginPackage& pkg, std::string_view id = "demo.package") {
    Reply staged = Do("POST", "/api/v1/plugins/stages", pkg.Zip(), "", kPackageType);
    EXPECT_EQ(staged.status, 200) << staged.body;
    Reply installed = Do("POST", "/api/v1/plugins/" + std::string(id) + "/install", InstallBody(staged));
    EXPECT_EQ(installed.status, 200) << installed.body;
    return installed;
  }
  static std::string InstallBody(const Reply& staged) {
    return R"({"stage_token":")" + member(staged.body, "stage_token") + R"(","archive_digest":")" +
           member(staged.body, "archive_digest") + R"(","content_digest":")" +
           member(staged.body, "content_digest") + R"("})";
  }

  zar::testing::TempDir temp_{"zar-plugin-http-"};
  std::string root_ = temp_.Path("project");
  std::shared_ptr<app::Engine> eng_;
  std::optional<testing::LoopbackServer> server_{std::in_place};
  std::string addr_;
};

}  // namespace zar::server::plugin_http
