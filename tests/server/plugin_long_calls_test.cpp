// Plugin calls that outlast the HTTP server's own limits, through a real server on a
// loopback port whose read and write limits are set far below a shortened invoke
// deadline: a guest call runs under the runtime's deadline and answers its timeout,
// and a request that waits on a slow plugin handler still gets its answer.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>
#include <string>

#include "app/plugins/project_plugins.h"
#include "plugin_project_server.h"
#include "plugins/host/host.h"
#include "plugins/services/scheduler.h"
#include "../plugins/services_fixture.h"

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

// The disable waits for the service's shutdown call, and answers with its body although
// that call ran past the write limit.
TEST_F(PluginLongCalls, ADisableWaitingOnASlowShutdownGetsItsAnswer) {
  const std::string id = "zar.test.slowstop";
  plugins::servicetest::AddServicePlugin(proj_, id, {{.id = "s", .startup = "rec", .shutdown = "gate"}});
  ServeWithShortLimits();
  const auto& host = eng_->Plugins().host();
  plugins::services::InstallServiceScheduler(host);
  plugins::services::StartServiceScheduler(host.get(), base::Context::Background());
  ASSERT_EQ(plugins::servicetest::waitPhase(proj_, id, "startup", 1).size(), 1u);

  auto disabling = std::async(std::launch::async, [&] { return Do("POST", "/api/v1/plugins/" + id + "/disable", ""); });
  // The shutdown call is under way (it kept its envelope) and waits for the gate.
  ASSERT_EQ(plugins::servicetest::waitPhase(proj_, id, "shutdown", 1).size(), 1u);
  plugins::servicetest::openGate(proj_, id);
  Reply disabled = disabling.get();
  EXPECT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_EQ(member(disabled.body, "schema"), "zar.plugin.http.plugins-disable/v1") << disabled.body;
  EXPECT_EQ(member(disabled.body, "enabled"), "false") << disabled.body;
  plugins::services::StopServiceScheduler(host.get(), base::Context::Background());
}

// The client of a host fault reads "internal error" alone; the server's log names the
// cause beside the request.
TEST_F(PluginLongCalls, TheLogKeepsTheCauseOfAnInternalError) {
  AddSpinner("zar.test.spin",
             "\n[[contributions.actions]]\nid = \"spin\"\nentrypoint = \"spin\"\n"
             "input_schema = \"schemas/any.json\"\noutput_schema = \"schemas/any.json\"\n");
  proj_.dir.Write("garbage.sh", "#!/bin/sh\necho 'this is no worker frame'\n");
  ASSERT_EQ(::chmod(proj_.dir.Path("garbage.sh").c_str(), 0755), 0);
  ::setenv("ZAR_WORKER_EXE", proj_.dir.Path("garbage.sh").c_str(), 1);
  Serve("", /*scan=*/true);
  Reply r = Do("POST", "/api/v1/plugins/zar.test.spin/actions/spin", R"({"input":{}})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(member(r.body, "code"), "plugin.internal") << r.body;
  EXPECT_EQ(member(r.body, "detail"), "internal error") << r.body;
  std::string line;
  for (auto until = std::chrono::steady_clock::now() + 60s; line.empty() && std::chrono::steady_clock::now() < until;) {
    const std::string log = zar::testing::ReadFile(proj_.dir.Path(".zevarizov/log/zar.log"));
    for (size_t at = log.find("status=500"); at != std::string::npos; at = log.find("status=500", at + 1)) {
      const size_t start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
      std::string candidate = log.substr(start, log.find('\n', at) - start);
      if (candidate.find("/actions/spin") != std::string::npos) line = candidate;
    }
    if (line.empty()) std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(line.empty()) << "no request line of the fault in the log";
  EXPECT_NE(line.find("cause="), std::string::npos) << line;
  EXPECT_EQ(line.find("cause=internal error"), std::string::npos) << line;
}

}  // namespace
}  // namespace zar::server::plugin_long_calls_test
