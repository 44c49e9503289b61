// The engine's plugin seams through the built zar: project events of a scan reaching a
// subscribed plugin, the service scheduler of the serve run and its drain on SIGTERM,
// and the plugin workers ending with the command. Every plugin is the service fixture
// guest in real `zar plugin-worker` children.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../plugins/services_fixture.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "files/index/store.h"
#include "plugins/host/paths.h"
#include "platform/process.h"
#include "plugin_run.h"
#include "ports.h"

namespace zar::e2e {
namespace {

using plugins::runtimetest::RuntimeProject;
using plugins::servicetest::keptCalls;
using plugins::servicetest::KeptCall;
using plugins::servicetest::keptPhase;
using plugins::servicetest::Svc;

const std::string kZar = std::string(ZAR_BINARY_DIR) + "/bin/zar";
constexpr std::string_view kID = "demo.seams";

using Ran = PluginRan;

// An enabled plugin of the service guest, subscribed to the classes with an event item
// per class whose entry point ("ev-<n>") keeps each event call it gets in its state.
void AddEventPlugin(RuntimeProject& p, const std::vector<std::string>& classes, std::vector<Svc> services) {
  ASSERT_TRUE(base::MkdirAll(p.dir.Path(".zevarizov")).has_value());
  if (services.empty()) services.push_back(Svc{.id = "idle"});
  std::vector<std::string> ids;
  for (const Svc& s : services) ids.push_back(s.id);
  auto quote = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& x : v) out += (out.empty() ? "\"" : ", \"") + x + "\"";
    return out;
  };
  p.Add(std::string(kID), plugins::runtimetest::Guest("service"), [&](zar::testing::PluginPackage& pkg) {
    pkg.Manifest += "\n[[requests]]\ncapability = \"plugin.state\"\n"
                    "\n[[requests]]\ncapability = \"project.services.run\"\nscope = { service_ids = [" +
                    quote(ids) + "] }\n" + plugins::servicetest::serviceItems(services) +
                    "\n[[requests]]\ncapability = \"project.events.subscribe\"\nscope = { event_classes = [" +
                    quote(classes) + "] }\n";
    for (size_t i = 0; i < classes.size(); ++i) {
      pkg.Manifest += "\n[[contributions.events]]\nid = \"ev" + std::to_string(i) + "\"\nentrypoint = \"ev-" +
                      std::to_string(i) + "\"\nevent_classes = [\"" + classes[i] + "\"]\n";
    }
  });
  plugins::RegistryPlugin& entry = p.Entry(kID);
  entry.Grants->Grants.clear();
  entry.Grants->Grants.push_back(plugins::RegistryGrant{"plugin.state", {}});
  plugins::RegistryGrant run{"project.services.run", {}};
  run.Scope.emplace("service_ids", plugins::servicetest::textList(ids));
  entry.Grants->Grants.push_back(run);
  plugins::RegistryGrant events{"project.events.subscribe", {}};
  events.Scope.emplace("event_classes", plugins::servicetest::textList(classes));
  entry.Grants->Grants.push_back(events);
  entry.StateSchema = plugins::RegistryStateSchema{"1.0.0", "", ""};
  p.Save();
}

// The event a kept event call carried.
const json::Value* EventOf(const KeptCall& c) { return c.Input.Get("event"); }

std::vector<const KeptCall*> EventsOfClass(const std::vector<KeptCall>& calls, std::string_view cls) {
  std::vector<const KeptCall*> out;
  for (const KeptCall& c : calls) {
    const json::Value* ev = EventOf(c);
    const json::Value* k = ev ? ev->Get("class") : nullptr;
    if (k && k->IsString() && k->AsString() == cls) out.push_back(&c);
  }
  return out;
}

// The plugin-worker processes working in folder (the workers inherit the command's).
std::set<int> WorkersIn(const std::string& folder) {
  std::set<int> out;
  std::error_code ec;
  const auto want = std::filesystem::canonical(folder, ec);
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    auto cmd = base::ReadFileLimited(e.path().string() + "/cmdline", 1 << 16);
    if (!cmd || cmd->find("plugin-worker") == std::string::npos) continue;
    std::error_code cec;
    auto cwd = std::filesystem::read_symlink(e.path() / "cwd", cec);
    if (!cec && cwd == want) out.insert(std::stoi(name));
  }
  return out;
}

class PluginSeamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kZar)) GTEST_SKIP() << "build the zar target first: " << kZar;
  }
  RuntimeProject p_;
};

TEST_F(PluginSeamsTest, ScanDeliversItsEventsAndLeavesNoWorker) {
  AddEventPlugin(p_, {"scan.complete", "file.indexed"}, {});
  p_.dir.Write("notes/a.txt", "alpha\n");
  Ran scan = RunZar(p_, {"scan"});
  ASSERT_EQ(scan.code, 0) << scan.err;
  // Delivered on the scanning thread: kept before the command returned.
  std::vector<KeptCall> calls = keptCalls(p_, std::string(kID));
  auto complete = EventsOfClass(calls, "scan.complete");
  ASSERT_EQ(complete.size(), 1u) << scan.err;
  const json::Value* depth = EventOf(*complete[0])->Get("depth");
  ASSERT_NE(depth, nullptr);
  EXPECT_EQ(depth->AsInt64().value_or(-1), 0);
  EXPECT_TRUE(WorkersIn(p_.dir.Path()).empty());

  // A new file's index change reaches the handler before the command answers.
  Ran create = RunZar(p_, {"create", "notes/b.txt"});
  ASSERT_EQ(create.code, 0) << create.err;
  std::vector<KeptCall> after = keptCalls(p_, std::string(kID));
  auto indexed = EventsOfClass(after, "file.indexed");
  ASSERT_EQ(indexed.size(), 1u) << create.err;
  EXPECT_NE(json::Encode(*EventOf(*indexed[0])).value_or("").find("notes/b.txt"), std::string::npos)
      << json::Encode(*EventOf(*indexed[0])).value_or("");
  EXPECT_TRUE(WorkersIn(p_.dir.Path()).empty());
}

TEST_F(PluginSeamsTest, ServeDrainsItsServicesOnTerm) {
  AddEventPlugin(p_, {"scan.complete"},
                 {Svc{.id = "four", .startup = "rec", .tick = "rectick", .health = "rechealth", .shutdown = "recstop",
                      .interval = "60"}});
  const int port = FreePort();
  ASSERT_GT(port, 0);
  platform::SpawnOptions opts{{kZar, "serve", "--port", std::to_string(port)},
                              {"PATH=/usr/bin:/bin"},
                              p_.dir.Path(),
                              platform::Stdio::Null(),
                              platform::Stdio::Null(),
                              platform::Stdio::File(p_.dir.Path("serve-err.txt"))};
  auto child = platform::Spawn(std::move(opts));
  ASSERT_TRUE(child) << child.error().Message();
  // The start-up call shows that the scheduler runs.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (keptPhase(p_, std::string(kID), "startup").empty() && std::chrono::steady_clock::now() < until) {
    auto done = child->WaitFor(std::chrono::milliseconds(20));
    ASSERT_TRUE(done && !*done) << zar::testing::ReadFile(p_.dir.Path("serve-err.txt"));
  }
  ASSERT_FALSE(keptPhase(p_, std::string(kID), "startup").empty());
  // The guest keeps its record before its start-up call returns: the call is let finish,
  // so that the stop meets a running service.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(child->Kill(SIGTERM).has_value());
  auto started = std::chrono::steady_clock::now();
  auto st = child->Wait();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited) << st->String();
  // The 3 s drain and the runner's 5 s, with room for a loaded machine's close.
  EXPECT_LT(took, std::chrono::seconds(30));
  auto stops = keptPhase(p_, std::string(kID), "shutdown");
  ASSERT_EQ(stops.size(), 1u) << zar::testing::ReadFile(p_.dir.Path("serve-err.txt"));
  std::string reason = stops[0].Text("reason");
  if (reason.empty()) reason = stops[0].Context("reason");
  EXPECT_EQ(reason, "serve.stop");
  EXPECT_TRUE(WorkersIn(p_.dir.Path()).empty());
}

// The inspector rows a scan stored for the release, by file path.
std::vector<files::PluginInspectorRecord> InspectorRows(const RuntimeProject& p, const std::string& digest) {
  auto store = files::Store::Open(plugins::FileIndexPath(p.dir.Path()));
  EXPECT_TRUE(store.has_value()) << store.error().Message();
  if (!store) return {};
  auto rows = (*store)->AllPluginInspector("demo.inspect", digest, "meta");
  EXPECT_TRUE(rows.has_value()) << rows.error().Message();
  (void)(*store)->Close();
  return rows ? *rows : std::vector<files::PluginInspectorRecord>{};
}

TEST_F(PluginSeamsTest, ScanRunsInspectorsOnlyOnChangedFiles) {
  ASSERT_TRUE(base::MkdirAll(p_.dir.Path(".zevarizov")).has_value());
  std::string digest = p_.Add("demo.inspect", plugins::runtimetest::Guest("inspector"), [](zar::testing::PluginPackage& pkg) {
                           pkg.Manifest +=
                               "\n[[contributions.inspectors]]\nid = \"meta\"\nentrypoint = \"inspect\"\n"
                               "accept = { extensions = [\".md\"] }\n"
                               "\n[[requests]]\ncapability = \"project.metadata.read\"\n";
                         }).Digest;
  p_.Entry("demo.inspect").Grants->Grants.push_back(plugins::RegistryGrant{"project.metadata.read", {}});
  p_.Save();
  p_.dir.Write("a.md", "alpha beta\n");
  p_.dir.Write("b.txt", "not inspected\n");

  Ran first = RunZar(p_, {"scan"});
  ASSERT_EQ(first.code, 0) << first.err;
  auto rows = InspectorRows(p_, digest);
  ASSERT_EQ(rows.size(), 1u) << first.err << "\n"
                             << ::system(("sqlite3 " + plugins::FileIndexPath(p_.dir.Path()) +
                                          " 'select plugin_id, inspector_id, file_path from plugin_inspector' >&2")
                                             .c_str());
  EXPECT_EQ(rows[0].FilePath, "@home/a.md");
  EXPECT_TRUE(rows[0].Complete);

  // Unchanged files keep their rows: no guest was asked again.
  Ran second = RunZar(p_, {"scan"});
  ASSERT_EQ(second.code, 0) << second.err;
  auto again = InspectorRows(p_, digest);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].ObservedAt, rows[0].ObservedAt);
  EXPECT_TRUE(WorkersIn(p_.dir.Path()).empty());
}

// An enabled plugin of the fileops guest whose converter "rev" echoes a .txt file.
void AddConverterPlugin(RuntimeProject& p, const std::string& id) {
  p.Add(id, plugins::runtimetest::Guest("fileops"), [](zar::testing::PluginPackage& pkg) {
    pkg.Manifest +=
        "\n[[contributions.converters]]\nid = \"rev\"\nentrypoint = \"echo\"\nsource_format = \"txt\"\n"
        "destination_format = \"rev\"\n"
        "\n[[requests]]\ncapability = \"project.files.read-selected\"\n"
        "\n[[requests]]\ncapability = \"project.files.create-output\"\n";
  });
  auto extensions = [](std::string ext) {
    plugins::AnyMap scope;
    scope.emplace("extensions", json::Value::MakeArray({json::Value(ext)}));
    return scope;
  };
  p.Entry(id).Grants->Grants = {{"project.files.read-selected", extensions(".txt")},
                                {"project.files.create-output", extensions(".rev")}};
  p.Save();
}

TEST_F(PluginSeamsTest, ConvertTakesAPluginOnlyPairFromThePlugin) {
  ASSERT_TRUE(base::MkdirAll(p_.dir.Path(".zevarizov")).has_value());
  AddConverterPlugin(p_, "demo.conv");
  const std::string text = "the guest's blob is these very bytes\n";
  p_.dir.Write("notes/a.txt", text);
  ASSERT_EQ(RunZar(p_, {"scan"}).code, 0);

  Ran targets = RunZar(p_, {"convert", "--targets", "notes/a.txt", "--json"});
  ASSERT_EQ(targets.code, 0) << targets.err;
  EXPECT_NE(targets.out.find("\"rev\""), std::string::npos) << targets.out;
  Ran done = RunZar(p_, {"convert", "notes/a.txt", "notes/a.rev"});
  ASSERT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(zar::testing::ReadFile(p_.dir.Path("notes/a.rev")), text);
  EXPECT_TRUE(WorkersIn(p_.dir.Path()).empty());
}

TEST_F(PluginSeamsTest, AConverterConflictIsNamedByTheConversion) {
  ASSERT_TRUE(base::MkdirAll(p_.dir.Path(".zevarizov")).has_value());
  AddConverterPlugin(p_, "demo.conv");
  AddConverterPlugin(p_, "demo.rival");
  p_.dir.Write("notes/a.txt", "text\n");
  ASSERT_EQ(RunZar(p_, {"scan"}).code, 0);

  const std::string conflict = "conflicting converter hop txt -> rev (plugins demo.conv and demo.rival)";
  Ran targets = RunZar(p_, {"convert", "--targets", "notes/a.txt"});
  EXPECT_NE(targets.code, 0);
  EXPECT_NE(targets.err.find(conflict), std::string::npos) << targets.err;
  Ran done = RunZar(p_, {"convert", "notes/a.txt", "notes/a.rev"});
  EXPECT_NE(done.code, 0);
  EXPECT_NE(done.err.find("plugin.conflict: " + conflict), std::string::npos) << done.err;
  EXPECT_EQ(done.err.find("unknown format"), std::string::npos) << done.err;
  EXPECT_FALSE(std::filesystem::exists(p_.dir.Path("notes/a.rev")));
}

}  // namespace
}  // namespace zar::e2e
