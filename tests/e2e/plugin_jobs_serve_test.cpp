// Plugin jobs and actions through the built executable's server, whose plugin-worker
// children run the contract suite's guests: a job submitted over HTTP is working when
// the server gets SIGTERM, is left "queued" in the jobs file, and the next `serve`
// carries it to the end by itself; an action runs with "{}" for an empty or blank body,
// and the inspector rows refuse contradictory queries before the host is asked.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <filesystem>
#include <string>
#include <thread>

#include "../plugins/runtime_fixture.h"
#include "base/json.h"
#include "plugins/host/registry.h"
#include "plugins/jobs/store.h"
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

// A long commit job whose server is killed with SIGKILL again and again, at whatever
// point of a unit it has reached, is resumed by every next server: after each kill the
// reopened jobs file holds the job and every artifact it records, and in the end the
// job completes with every artifact written and recorded once.
TEST_F(PluginJobsServe, ACommitJobSurvivesRepeatedKills) {
  constexpr int kUnits = 160;
  constexpr int kKills = 22;
  plugins::runtimetest::RuntimeProject made;
  made.Add("zar.test.jobs", plugins::runtimetest::Guest("echo"), [](zar::testing::PluginPackage& pkg) {
    pkg.Manifest += "\n[[requests]]\ncapability = \"project.files.write\"\n";
  });
  made.Entry("zar.test.jobs").Grants->Grants.push_back(plugins::RegistryGrant{"project.files.write", {}});
  std::filesystem::copy(made.dir.Path("_zar"), dir_ / "_zar", std::filesystem::copy_options::recursive);
  ASSERT_TRUE(plugins::saveRegistry(dir_.Path(), made.reg));
  zar::testing::WriteFile(dir_ / "a.txt", "alpha");
  std::filesystem::create_directories(dir_ / "out");
  std::string artifacts;
  for (int i = 0; i < kUnits; ++i) {
    if (!artifacts.empty()) artifacts += ",";
    artifacts += R"({"path":"out/a)" + std::to_string(1000 + i) + R"(.txt","unit_index":)" + std::to_string(i) + "}";
  }
  Serve();
  Reply sub = Post("/api/v1/plugin-jobs",
                   R"({"plugin_id":"zar.test.jobs","kind":"noop-commit","source_path":"a.txt","unit_count":)" +
                       std::to_string(kUnits) +
                       R"(,"unit_delay_ms":15,"params":{"commit":{"overwrite":"never","fingerprint":)"
                       R"({"source_sha256":"abc","processor_id":"kills"},"artifacts":[)" + artifacts + "]}}}");
  ASSERT_EQ(sub.status, 200) << sub.body;
  const std::string id = jsonAt(sub.body, "job", "id");

  // The stored job, read as a reopened project reads it.
  auto stored = [&]() -> std::optional<plugins::PluginJob> {
    auto file = plugins::jobs::loadJobsFile(dir_.Path());
    EXPECT_TRUE(file) << file.error().Message();
    if (!file) return std::nullopt;
    for (const auto& j : file->Jobs) {
      if (j.ID == id) return j;
    }
    return std::nullopt;
  };
  auto recorded = [](const plugins::PluginJob& j) {
    std::vector<std::string> paths;
    for (const auto& u : j.Units) paths.insert(paths.end(), u.CommittedPaths.begin(), u.CommittedPaths.end());
    return paths;
  };
  auto written = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "out")) n += e.is_regular_file() ? 1 : 0;
    return n;
  };

  std::mt19937 random(20261228);
  size_t last = 0;
  int kills = 0;
  for (; kills < kKills; ++kills) {
    SCOPED_TRACE("kill " + std::to_string(kills + 1));
    if (kills > 0) Serve();
    // Somewhere between one and six more units in, wherever the unit then is.
    const size_t want = last + 1 + random() % 6;
    ASSERT_TRUE(WaitFor([&] {
      auto j = stored();
      return j && (recorded(*j).size() >= want || j->State == "completed");
    })) << "no progress past " << last;
    if (stored()->State == "completed") break;
    const pid_t pid = static_cast<pid_t>(std::stol(zar::testing::ReadFile(dir_ / ".zevarizov/serve.pid")));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(60)));
    port_ = 0;

    auto j = stored();
    ASSERT_TRUE(j) << "the job is gone from the jobs file";
    EXPECT_NE(j->State, "failed") << j->Error;
    const std::vector<std::string> paths = recorded(*j);
    EXPECT_GE(paths.size(), last);
    for (const auto& p : paths) {
      EXPECT_TRUE(std::filesystem::exists(dir_ / (p.starts_with("@home/") ? p.substr(6) : p))) << p;
    }
    // At most the unit that was under way has written past what the file records.
    EXPECT_LE(written(), paths.size() + 1);
    EXPECT_GE(written(), paths.size());
    last = paths.size();
  }
  EXPECT_GE(kills, 20) << "the job ended before it was killed 20 times";

  if (port_ == 0) Serve();
  ASSERT_TRUE(WaitFor([&] { return stored() && stored()->State == "completed"; }, std::chrono::seconds(300)))
      << (stored() ? stored()->State + " " + stored()->Error : "no job");
  std::vector<std::string> paths = recorded(*stored());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths.size(), static_cast<size_t>(kUnits));
  EXPECT_EQ(std::adjacent_find(paths.begin(), paths.end()), paths.end()) << "an artifact is recorded twice";
  EXPECT_EQ(written(), static_cast<size_t>(kUnits));
  for (const auto& e : std::filesystem::directory_iterator(dir_ / ".zevarizov/plugins")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".jobs-")) << e.path();
  }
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
