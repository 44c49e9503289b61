// Approve, grants and enable of one installed release through the plugin routes of a
// served engine (each request on its own loopback connection, carrying the ETag the last
// answer gave, the first taken from a read of the plugin), beside the same three facade
// calls made directly on the engine (each after its registry read), in the same run on
// the same project. Between rounds the plugin is disabled, not timed, so approve may
// start again; each enable starts the echo guest in a `zar plugin-worker` child on both
// sides. Prints the medians and the ratio routes / facade: what the HTTP layer adds to a
// lifecycle change.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "../tests/net/testclient.h"
#include "../tests/support/plugin_package.h"
#include "app/engine.h"
#include "app/plugins/project_plugins.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "measure.h"
#include "server/serve.h"

namespace {

using namespace zar;
using bench::must;
using bench::timed;

constexpr int kRounds = 15;
constexpr std::string_view kID = "demo.package";

std::string member(const std::string& body, std::string_view name) {
  auto v = json::Parse(body);
  const json::Value* m = v ? v->Get(name) : nullptr;
  return m && m->IsString() ? m->AsString() : std::string();
}

net::testing::Reply call(const std::string& addr, const std::string& method, const std::string& target,
                         const std::string& body, const std::string& headers = "") {
  net::testing::Client c(addr);
  std::string extra = headers;
  if (method != "GET") {
    extra += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  c.Send(net::testing::Req(method, target, extra, body));
  auto reply = c.Read(false, std::chrono::seconds(120));
  must(reply.has_value(), method + " " + target + ": no answer");
  return *reply;
}

}  // namespace

int main() {
  ::setenv("ZAR_WORKER_EXE", ZAR_BIN, 1);
  auto dir = base::MakeTempDir("zar-plugin-lifecycle-bench-");
  must(dir.has_value(), "temporary folder");
  const std::string root = *dir + "/project";
  zar::testing::WriteFile(root + "/.zevarizov/config.toml", "");
  const std::string module = zar::testing::ReadFile(std::string(ZAR_PLUGIN_GUEST_DIR) + "/echo.wasm");
  must(module.starts_with(std::string("\0asm", 4)), "echo.wasm: build the target zar_plugin_guests");
  auto opened = app::Engine::Open(root);
  must(opened.has_value(), "engine");
  std::shared_ptr<app::Engine> engine = *opened;
  auto& plugins = engine->Plugins();

  server::ServeOptions o;
  o.Engine = engine;
  o.HandleSignals = false;
  o.ListenOverride = "127.0.0.1:0";
  std::promise<std::string> listening;
  auto url = listening.get_future();
  o.OnListening = [&listening](const std::string& u) { listening.set_value(u); };
  auto run = base::WithCancel(base::Context::Background());
  auto done = std::async(std::launch::async,
                         [&run, o = std::move(o)]() mutable { return server::ListenAndServe(run.ctx, std::move(o)); });
  must(url.wait_for(std::chrono::seconds(60)) == std::future_status::ready, "the server did not listen");
  const std::string addr = url.get().substr(std::string("http://").size());

  const std::string base = "/api/v1/plugins/" + std::string(kID);
  auto staged = call(addr, "POST", "/api/v1/plugins/stages", zar::testing::MinimalPluginPackage(module).Zip(),
                     "Content-Type: application/vnd.zar.plugin+zip\r\n");
  must(staged.status == 200, "stage: " + staged.body);
  const std::string digest = member(staged.body, "content_digest");
  auto installed = call(addr, "POST", base + "/install",
                        R"({"stage_token":")" + member(staged.body, "stage_token") + R"(","archive_digest":")" +
                            member(staged.body, "archive_digest") + R"(","content_digest":")" + digest + R"("})");
  must(installed.status == 200, "install: " + installed.body);
  const std::string d = R"({"content_digest":")" + digest + "\"";

  auto routes = [&] {
    auto read = call(addr, "GET", base, "");
    must(read.status == 200, "read: " + read.body);
    auto approved = call(addr, "POST", base + "/approve", d + "}", "If-Match: " + read.Header("etag") + "\r\n");
    must(approved.status == 200, "approve: " + approved.body);
    auto granted =
        call(addr, "PUT", base + "/grants", d + R"(,"grants":[]})", "If-Match: " + approved.Header("etag") + "\r\n");
    must(granted.status == 200, "grants: " + granted.body);
    auto enabled = call(addr, "POST", base + "/enable", d + "}", "If-Match: " + granted.Header("etag") + "\r\n");
    must(enabled.status == 200, "enable: " + enabled.body);
  };
  auto facade = [&] {
    (void)plugins.PluginRegistry();
    must(plugins.PluginApprove(kID, digest, "", "").has_value(), "facade approve");
    (void)plugins.PluginRegistry();
    must(plugins.PluginSetGrants(kID, digest, "", {}).has_value(), "facade grants");
    (void)plugins.PluginRegistry();
    must(plugins.PluginEnable(kID, digest, "", false).has_value(), "facade enable");
  };
  auto disable = [&] { must(plugins.PluginDisable(kID, digest, "").has_value(), "disable"); };

  routes();
  disable();
  facade();
  disable();
  std::vector<double> a, b;
  for (int r = 0; r < kRounds; ++r) {
    a.push_back(timed(routes));
    disable();
    b.push_back(timed(facade));
    disable();
  }
  const double ra = bench::median(a), rb = bench::median(b);
  std::printf("approve+grants+enable, median of %d rounds\n", kRounds);
  std::printf("  through the routes  %8.2f ms\n", ra);
  std::printf("  facade calls        %8.2f ms\n", rb);
  std::printf("  ratio routes/facade %8.2f\n", ra / rb);
  run.cancel();
  must(done.wait_for(std::chrono::seconds(30)) == std::future_status::ready, "server stop");
  (void)engine->Close();
  std::filesystem::remove_all(*dir);
  return 0;
}
