// A real server on a loopback port over a real engine whose project holds plugin
// releases of the contract suite's guests (stored and registered before the engine
// opens), and one request per connection to it. Header-only; one fixture per test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "../net/testclient.h"
#include "../plugins/runtime_fixture.h"
#include "app/engine.h"
#include "app/index/file_index.h"
#include "base/context.h"
#include "base/json.h"
#include "files/scan/scanner.h"
#include "loopback_server.h"

namespace zar::server::testing {

// The member at a dotted path of a JSON body: strings as they are, anything else encoded.
inline std::string JSONMember(const std::string& body, std::string_view path) {
  auto v = json::Parse(body);
  if (!v) return "<no json>";
  const json::Value* m = &*v;
  size_t start = 0;
  while (m) {
    size_t dot = path.find('.', start);
    m = m->Get(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!m) return "<none>";
  return m->IsString() ? m->AsString() : json::Encode(*m).value_or("");
}

class PluginProjectServer : public ::testing::Test {
 protected:
  void TearDown() override {
    server_.reset();
    if (eng_) (void)eng_->Close();
  }
  // Writes the configuration, opens the engine (scanning the home volume when asked)
  // and serves it.
  void Serve(const std::string& config = "", bool scan = false,
             const std::function<void(ServeOptions&)>& adjust = {}) {
    proj_.dir.Write(".zevarizov/config.toml", config);
    auto e = app::Engine::Open(proj_.dir.Path());
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    eng_ = *e;
    if (scan) {
      auto [totals, scanned] = eng_->Index().ScanVolumeWithOptions(base::Context::Background(), "home");
      ASSERT_TRUE(scanned.has_value()) << scanned.error().Message();
    }
    ASSERT_TRUE(server_->Start(eng_, adjust));
    addr_ = server_->Addr();
  }
  // One request on its own connection; a body goes as JSON with its length.
  net::testing::Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
                         const std::string& headers = "") {
    net::testing::Client c(addr_);
    std::string extra = headers;
    if (method != "GET" && method != "HEAD") {
      extra += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    c.Send(net::testing::Req(method, target, extra, body));
    auto reply = c.Read(method == "HEAD", std::chrono::seconds(120));
    EXPECT_TRUE(reply.has_value()) << method << " " << target;
    return reply.value_or(net::testing::Reply{});
  }

  plugins::runtimetest::RuntimeProject proj_;
  std::shared_ptr<app::Engine> eng_;
  std::optional<LoopbackServer> server_{std::in_place};
  std::string addr_;
};

}  // namespace zar::server::testing
