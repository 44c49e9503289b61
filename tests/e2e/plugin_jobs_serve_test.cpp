// Plugin jobs and actions through the built executable's server, whose plugin-worker
// children run the contract suite's guests: a job submitted over HTTP is working when
// the server gets SIGTERM, is left "queued" in the jobs file, and the next `serve`
// carries it to the end by itself; an action runs with "{}" for an empty or blank body,
// and the inspector rows refuse contradictory queries before the host is asked.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "../plugins/runtime_fixture.h"
#include "base/json.h"
#include "plugins/host/registry.h"
#include "served.h"

namespace zar::e2e {
namespace {

std::string jsonAt(const std::string& body, std::string_view a, std::string_view b = {}) {
  auto v = json::Parse(body);
  const json::Value* m = v ? v->Get(a) : nullptr;
  if (m && !b.empty()) m = m->Get(b);
  if (!m) return "<none>";
  return m->IsString() ? m->AsString() : json::Encode(*m).value_or("");
}

class PluginJobsServe : public ServedProject {
 protected:
  // The stored job's state, as the jobs file holds it.
  std::string StoredState(const std::string& id) {
    auto v = json::Parse(zar::testing::ReadFile(dir_ / ".zevarizov/plugins/jobs.json"));
    const json::Value* jobs = v ? v->Get("jobs") : nullptr;
    if (!jobs || !jobs->IsArray()) return "<no jobs>";
    for (const json::Value& j : jobs->Elements()) {
      if (j.Get("id") && j.Get("id")->AsString() == id) return j.Get("state")->AsString();
    }
    return "<absent>";
  }
  std::string State(const std::string& id) { return jsonAt(Get("/api/v1/plugin-jobs/" + id).body, "job", "state"); }
  bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
  }
};

TEST_F(PluginJobsServe, SigtermLeavesTheJobQueuedAndTheNextServeEndsIt) {
  plugins::runtimetest::RuntimeProject made;
  made.Add("zar.test.jobs", plugins::runtimetest::Guest("echo"));
  std::filesystem::copy(made.dir.Path("_zar"), dir_ / "_zar", std::filesystem::copy_options::recursive);
  ASSERT_TRUE(plugins::saveRegistry(dir_.Path(), made.reg));
  zar::testing::WriteFile(dir_ / "a.txt", "alpha");
  Serve();

  Reply sub = Post("/api/v1/plugin-jobs",
                   R"({"plugin_id":"zar.test.jobs","kind":"noop","source_path":"a.txt","unit_count":3,)"
                   R"("unit_delay_ms":4000})");
  ASSERT_EQ(sub.status, 200) << sub.body;
  const std::string id = jsonAt(sub.body, "job", "id");
  ASSERT_TRUE(WaitFor([&] { return State(id) == "running"; })) << State(id);

  const std::string pid_text = zar::testing::ReadFile(dir_ / ".zevarizov/serve.pid");
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(60)));
  port_ = 0;
  EXPECT_EQ(StoredState(id), "queued");

  Serve();
  ASSERT_TRUE(WaitFor([&] { return StoredState(id) == "completed"; })) << StoredState(id);
}

TEST_F(PluginJobsServe, ActionsRunWithAnEmptyInputAndInspectorQueriesAreChecked) {
  plugins::runtimetest::RuntimeProject made;
  made.Add("zar.test.actions", plugins::runtimetest::Guest("action"), [](zar::testing::PluginPackage& p) {
    p.Manifest += "\n[[contributions.actions]]\nid = \"run\"\nentrypoint = \"run\"\n"
                  "input_schema = \"schemas/in.json\"\noutput_schema = \"schemas/out.json\"\n"
                  "\n[[contributions.actions]]\nid = \"notjson\"\nentrypoint = \"notjson\"\n"
                  "input_schema = \"schemas/in.json\"\noutput_schema = \"schemas/out.json\"\n";
    p.Members.push_back({"schemas/in.json", R"({"type":"object"})"});
    p.Members.push_back({"schemas/out.json", R"({"type":"object"})"});
  });
  std::filesystem::copy(made.dir.Path("_zar"), dir_ / "_zar", std::filesystem::copy_options::recursive);
  ASSERT_TRUE(plugins::saveRegistry(dir_.Path(), made.reg));
  Serve();

  for (const char* body : {"", "  \n"}) {
    SCOPED_TRACE(std::string("body '") + body + "'");
    Reply ran = Post("/api/v1/plugins/zar.test.actions/actions/run", body);
    ASSERT_EQ(ran.status, 200) << ran.body;
    EXPECT_EQ(jsonAt(ran.body, "schema"), "zar.plugin.http.plugins-action/v1");
    EXPECT_EQ(jsonAt(ran.body, "action"), "run");
    EXPECT_EQ(jsonAt(ran.body, "content_digest"), made.Entry("zar.test.actions").ActiveContentDigest);
    EXPECT_EQ(jsonAt(ran.body, "result", "output"), R"({"blob":-1,"ok":true})");
  }
  Reply bad_input = Post("/api/v1/plugins/zar.test.actions/actions/run", R"({"input":1,"more":2})");
  EXPECT_EQ(bad_input.status, 422) << bad_input.body;
  EXPECT_EQ(jsonAt(bad_input.body, "code"), "plugin.invalid_input");
  Reply not_json = Post("/api/v1/plugins/zar.test.actions/actions/notjson", "");
  EXPECT_EQ(jsonAt(not_json.body, "detail"), "guest result is not JSON") << not_json.body;

  Reply both = Get("/api/v1/plugins/zar.test.actions/inspectors/i/results?path=a&prefix=b");
  EXPECT_EQ(both.status, 400);
  EXPECT_EQ(jsonAt(both.body, "detail"), "path and prefix are mutually exclusive");
  for (const char* limit : {"0", "ten", "-3"}) {
    Reply refused = Get(std::string("/api/v1/plugins/zar.test.actions/inspectors/i/results?limit=") + limit);
    EXPECT_EQ(refused.status, 400) << limit;
    EXPECT_EQ(jsonAt(refused.body, "detail"), "limit must be a positive integer") << limit;
  }
}

}  // namespace
}  // namespace zar::e2e
