// Plugin calls that outlast the HTTP server's own limits, through a real server on a
// loopback port whose read and write limits are set far below a shortened invoke
// deadline: a guest call runs under the runtime's deadline and answers its timeout,
// and a request that waits on a slow plugin handler still gets its answer.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <string>

#include "app/plugins/project_plugins.h"
#include "plugin_project_server.h"
#include "plugins/host/host.h"

namespace zar::server::plugin_long_calls_test {
namespace {

using namespace std::chrono_literals;
using net::testing::Reply;

std::string member(const std::string& body, std::string_view path) { return testing::JSONMember(body, path); }

class PluginLongCalls : public testing::PluginProjectServer {
 protected:
  void SetUp() override { ::setenv("ZAR_WORKER_EXE", ZAR_BIN, 1); }
  void TearDown() override {
    PluginProjectServer::TearDown();
    ::unsetenv("ZAR_WORKER_EXE");
  }
  // A spinning guest's plugin, contributing what extra adds to its manifest.
  void AddSpinner(const std::string& id, const std::string& extra, std::vector<plugins::RegistryGrant> grants = {}) {
    proj_.Add(id, plugins::runtimetest::Guest("spin"), [&](zar::testing::PluginPackage& pkg) {
      pkg.Manifest += extra;
      pkg.Members.push_back({"schemas/any.json", R"({"type":"object"})"});
    });
    for (auto& g : grants) proj_.Entry(id).Grants->Grants.push_back(std::move(g));
    proj_.Save();
  }
  // Serves with limits of 300 ms for the request and 20 ms for the answer, and invokes
  // cut after 3 s.
  void ServeWithShortLimits() {
    Serve("", /*scan=*/true, [](ServeOptions& o) {
      o.HTTP.ReadTimeout = 300ms;
      o.HTTP.WriteTimeout = 20ms;
      o.Engine->Plugins().host()->WorkerTimeoutsForTest().Invoke = 3s;
    });
  }
};

TEST_F(PluginLongCalls, AnActionRunsUnderTheInvokeDeadlineNotTheRequestLimit) {
  AddSpinner("zar.test.spin",
             "\n[[contributions.actions]]\nid = \"spin\"\nentrypoint = \"spin\"\n"
             "input_schema = \"schemas/any.json\"\noutput_schema = \"schemas/any.json\"\n");
  ServeWithShortLimits();
  Reply r = Do("POST", "/api/v1/plugins/zar.test.spin/actions/spin", R"({"input":{}})");
  EXPECT_EQ(r.status, 504) << r.body;
  EXPECT_EQ(member(r.body, "code"), "plugin.timeout") << r.body;
  EXPECT_EQ(member(r.body, "detail"), "invoke deadline exceeded") << r.body;
}

// The save waits for the file.indexed handler, and answers although the handler ran far
// past the write limit.
TEST_F(PluginLongCalls, ARequestWaitingOnASlowHandlerGetsItsAnswer) {
  plugins::RegistryGrant events{"project.events.subscribe", {}};
  events.Scope.emplace("event_classes", json::Value::MakeArray({json::Value("file.indexed")}));
  AddSpinner("zar.test.slowevent",
             "\n[[requests]]\ncapability = \"project.events.subscribe\"\n"
             "scope = { event_classes = [\"file.indexed\"] }\n"
             "\n[[contributions.events]]\nid = \"indexed\"\nentrypoint = \"spin\"\nevent_classes = [\"file.indexed\"]\n",
             {events});
  proj_.dir.Write("src/s.txt", "one");
  ServeWithShortLimits();

  Reply saved = Do("PUT", "/api/v1/content/src/s.txt", "four");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(zar::testing::ReadFile(proj_.dir.Path("src/s.txt")), "four");
}

}  // namespace
}  // namespace zar::server::plugin_long_calls_test
