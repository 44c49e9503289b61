// Plugin jobs across runs of the built executable's server: a job submitted over HTTP
// is working when the server gets SIGTERM, is left "queued" in the jobs file, and the
// next `serve` carries it to the end by itself.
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

}  // namespace
}  // namespace zar::e2e
