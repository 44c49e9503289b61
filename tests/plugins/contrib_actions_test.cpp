// Actions run end to end: the registry, stored archive and manifest of a real release,
// the action's own schemas, a real guest in a `zar plugin-worker` child, and the result
// checks. Refusals come before any worker starts.
#include "plugins/contrib/actions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "plugincontract/schema/jsonschema/document.h"
#include "plugins/host/hooks.h"
#include "plugins/host/host.h"
#include "files/query/listing.h"
#include "plugins/host/services.h"
#include "plugins/runtime/supervisor.h"
#include "../support/context.h"
#include "runtime_fixture.h"

namespace zar::plugins::contrib {
namespace {

using runtimetest::ExpectIssue;
using runtimetest::Guest;
using runtimetest::RuntimeProject;
using zar::testing::Bg;

constexpr std::string_view kPlugin = "demo.actions";

struct WorkerExe {
  WorkerExe() { ::setenv("ZAR_WORKER_EXE", ZAR_BIN, 1); }
  ~WorkerExe() { ::unsetenv("ZAR_WORKER_EXE"); }
};

// The job subsystem's hand-off, recorded: a job-submit output becomes a summary.
struct RecordingJobs : LifecycleHooks {
  std::vector<std::string> results;
  Result<std::string> augmentActionResultWithJobSubmit(const base::Context&, std::string_view, std::string_view,
                                                       std::string_view, std::string_view,
                                                       std::string_view result) override {
    results.emplace_back(result);
    if (result.find("zar.plugin.job-submit/v1") == std::string_view::npos) return std::string(result);
    return std::string(R"({"schema":"zar.plugin.result/v1","output":{"schema":"zar.plugin.job-submit/v1.result",)"
                       R"("job_id":"J1","state":"queued","kind":"demo","progress":0}})");
  }
};

std::string action(std::string_view id, std::string_view entrypoint, std::string_view extra = "") {
  return "\n[[contributions.actions]]\nid = \"" + std::string(id) + "\"\nentrypoint = \"" + std::string(entrypoint) +
         "\"\n" + std::string(extra);
}
constexpr std::string_view kSchemas = "input_schema = \"schemas/in.json\"\noutput_schema = \"schemas/out.json\"\n";

const std::string kActions =
    action("run", "run", kSchemas) + action("run", "null", kSchemas) +  // a second "run" is never reached
    action("nullout", "null", kSchemas) + action("job", "job", kSchemas) + action("slow", "slow", kSchemas) +
    action("wrongschema", "wrongschema", kSchemas) + action("nooutput", "nooutput", kSchemas) +
    action("notjson", "notjson", kSchemas) + action("noinput", "run", "output_schema = \"schemas/out.json\"\n") +
    action("nooutschema", "run", "input_schema = \"schemas/in.json\"\n") + action("check", "run", kSchemas);

struct ActionProject {
  WorkerExe exe;
  RuntimeProject project;
  std::shared_ptr<Host> host;
  std::shared_ptr<RecordingJobs> jobs = std::make_shared<RecordingJobs>();
  std::string digest;
  std::string id;

  explicit ActionProject(std::string plugin_id = std::string(kPlugin), std::string requests = "",
                         std::string_view guest = "action")
      : id(plugin_id) {
    digest = project
                 .Add(id, Guest(guest),
                      [&](testing::PluginPackage& p) {
                        p.Manifest += kActions + requests;
                        p.Members.push_back({"schemas/in.json",
                                             R"({"type":"object","properties":{"n":{"type":"integer"}}})"});
                        p.Members.push_back({"schemas/out.json", R"({"type":"object"})"});
                      })
                 .Digest;
    Load();
  }
  void Load() {
    auto loaded = Host::Load(project.dir.Path());
    ASSERT_TRUE(loaded) << loaded.error().Message();
    host = *loaded;
    host->SetLifecycleHooks(jobs);
  }
  ~ActionProject() {
    if (host) host->stopRuntime(id);
  }
  int workers() const { return host->Runtime() ? host->Runtime()->workerCountFor(id, digest) : 0; }
  Result<ActionInvocation> Invoke(std::string_view action_id, std::optional<std::string_view> input = std::nullopt) {
    return PluginInvokeAction(host.get(), Bg(), id, action_id, input);
  }
};

json::Value outputOf(const ActionInvocation& inv) {
  auto doc = json::Parse(inv.Result);
  EXPECT_TRUE(doc && doc->IsObject()) << inv.Result;
  const json::Value* out = doc ? doc->Get("output") : nullptr;
  return out ? *out : json::Value();
}

TEST(PluginActions, ActionFromManifestTakesTheFirstExactID) {
  auto manifest = plugincontract::jsonschema::ParseJSON(R"({"contributions":{"actions":[
      "not a table",
      {"id":" pick ","entrypoint":"blank"},
      {"id":"pick","entrypoint":"first","surfaces":["file","",3],"read_only":"yes","idempotent":true},
      {"id":"pick","entrypoint":"second","title":"Second"}]}})");
  ASSERT_TRUE(manifest);
  auto a = actionFromManifest("demo.p", "sha256:d", *manifest, "pick");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Entrypoint, "first");
  EXPECT_EQ(a->Title, "pick");
  EXPECT_EQ(a->Surfaces, std::vector<std::string>{"file"});
  EXPECT_FALSE(a->ReadOnly);
  EXPECT_TRUE(a->Idempotent);
  EXPECT_EQ(a->ContentDigest, "sha256:d");
  EXPECT_FALSE(actionFromManifest("demo.p", "sha256:d", *manifest, "Pick"));
  auto none = plugincontract::jsonschema::ParseJSON(R"({"contributions":{"actions":{"id":"pick"}}})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(actionFromManifest("demo.p", "sha256:d", *none, "pick"));
}

TEST(PluginActions, RunsWithDefaultInputAndReturnsResultAndCallID) {
  ActionProject p;
  auto inv = p.Invoke(" run ");
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(inv->CallID.size(), 26u);
  json::Value out = outputOf(*inv);
  ASSERT_NE(out.Get("ok"), nullptr) << inv->Result;  // the first "run" ran, not the null one
  EXPECT_EQ(out.Get("blob")->AsInt64(), -1);
  EXPECT_EQ(p.workers(), 1);

  // An input that is itself a call envelope keeps its call id.
  auto own = p.Invoke("run", R"({"schema":"zar.plugin.call/v1","callId":"01HZZZZZZZZZZZZZZZZZZZZZZZ","input":{}})");
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(own->CallID, "01HZZZZZZZZZZZZZZZZZZZZZZZ");
}

TEST(PluginActions, JobSubmitOutputIsHandedOn) {
  ActionProject p;
  auto inv = p.Invoke("job");
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(outputOf(*inv).Get("schema")->AsString(), "zar.plugin.job-submit/v1.result");
  ASSERT_EQ(p.jobs->results.size(), 1u);
  EXPECT_NE(p.jobs->results[0].find("\"kind\":\"demo\""), std::string::npos);
}

TEST(PluginActions, InputRefusalsStartNoWorker) {
  ActionProject p;
  std::string exact = R"({"n":1,"pad":")" + std::string(kMaxActionInputBytes - 16, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kMaxActionInputBytes);
  auto ok = ValidateActionInput(p.host.get(), kPlugin, "run", ParseActionInput(exact));
  EXPECT_TRUE(ok) << ok.error().Message();

  // One byte over is refused before the registry is read: a broken registry goes unseen.
  p.project.dir.Write(".zevarizov/plugins/registry.json", "{broken");
  ExpectIssue(p.Invoke("run", exact + " "), "plugin.limit_exceeded", "action input exceeds max payload size");
  p.project.Save();

  struct Case {
    const char* action;
    const char* input;
    const char* code;
    const char* detail;
  } cases[] = {
      {"noinput", "{}", "plugin.invalid_input", "action has no input_schema"},
      {"missing", "{}", "plugin.not_found", "unknown action missing"},
      {" ", "{}", "plugin.not_found", "unknown action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    ExpectIssue(p.Invoke(c.action, c.input), c.code, c.detail);
  }
  auto bad = p.Invoke("run", R"({"n":"one"})");
  ASSERT_FALSE(bad);
  const auto* issue = bad.error().As<plugincontract::PackageIssue>();
  ASSERT_NE(issue, nullptr) << bad.error().Message();
  EXPECT_EQ(issue->Code, "plugin.invalid_input");
  ExpectIssue(PluginInvokeAction(p.host.get(), Bg(), "", "run", std::nullopt), "plugin.not_found", "unknown plugin");
  ExpectIssue(PluginInvokeAction(p.host.get(), Bg(), "demo.none", "run", std::nullopt), "plugin.not_found",
              "unknown plugin demo.none");
  ExpectIssue(PluginInvokeAction(nullptr, Bg(), kPlugin, "run", std::nullopt), "plugin.not_found",
              "plugins not loaded");
  EXPECT_EQ(p.workers(), 0);
}

TEST(PluginActions, EnablementInOrder) {
  ActionProject p(std::string(kPlugin), "\n[[requests]]\ncapability = \"project.files.find\"\n");
  auto& entry = p.project.Entry(kPlugin);
  RegistryGrants current = *entry.Grants;
  current.Grants.push_back({"project.files.find", {}});

  entry.Enabled = false;
  entry.Quarantine = RegistryQuarantine{p.digest, "test", "2026-12-17T09:00:00Z", "test"};
  p.project.Save();
  ExpectIssue(p.Invoke("run"), "plugin.quarantined", "invoke while quarantined");

  entry.Quarantine.reset();
  p.project.Save();
  ExpectIssue(p.Invoke("run"), "plugin.not_enabled", "plugin is not enabled");

  entry.Enabled = true;
  entry.Approval->ContentDigest = "sha256:" + std::string(64, '0');
  p.project.Save();
  ExpectIssue(p.Invoke("run"), "plugin.precondition_failed", "invoke without approval");

  entry.Approval->ContentDigest = p.digest;
  RegistryGrants older = current;
  older.ContentDigest = "sha256:" + std::string(64, '0');
  entry.Grants = older;
  p.project.Save();
  ExpectIssue(p.Invoke("run"), "plugin.capability_denied", "missing grant for \"project.files.find\"");
  EXPECT_EQ(p.workers(), 0);

  entry.Grants = current;
  p.project.Save();
  auto inv = p.Invoke("run");
  EXPECT_TRUE(inv) << inv.error().Message();
}

TEST(PluginActions, ResultChecks) {
  ActionProject p;
  struct Case {
    const char* action;
    const char* code;
    const char* detail;  // "" for the validator's own message
  } cases[] = {
      {"wrongschema", "plugin.invalid_input", "guest result schema must be zar.plugin.result/v1"},
      {"nooutput", "plugin.invalid_input", "guest result missing output"},
      {"notjson", "plugin.invalid_input", "guest result is not JSON"},
      {"nooutschema", "plugin.invalid_input", "action has no output_schema"},
      {"nullout", "plugin.invalid_input", ""},  // null passes the presence check, not {"type":"object"}
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    auto r = p.Invoke(c.action);
    ASSERT_FALSE(r);
    const auto* issue = r.error().As<plugincontract::PackageIssue>();
    ASSERT_NE(issue, nullptr) << r.error().Message();
    EXPECT_EQ(issue->Code, c.code);
    if (*c.detail) {
      EXPECT_EQ(issue->Detail, c.detail);
    }
  }
}

TEST(PluginActions, PlaylistCheckSendsTheFileStart) {
  ActionProject p("zar.playlist");
  p.project.dir.Write("lists/big.m3u", std::string(300 * 1024, 'a'));
  p.project.dir.Write("lists/empty.m3u", "");
  auto blob = [&](std::string_view input) -> int64_t {
    auto inv = PluginInvokeAction(p.host.get(), Bg(), "zar.playlist", "check", input);
    EXPECT_TRUE(inv) << input << ": " << inv.error().Message();
    return inv ? outputOf(*inv).Get("blob")->AsInt64().value_or(-2) : -2;
  };
  EXPECT_EQ(blob(R"({"path":"/lists/big.m3u"})"), kPlaylistBlobBytes);
  EXPECT_EQ(blob(R"({"path":"@home/lists/big.m3u"})"), kPlaylistBlobBytes);
  EXPECT_EQ(blob(R"({"path":"  "})"), -1);
  EXPECT_EQ(blob(R"({})"), -1);
  ExpectIssue(PluginInvokeAction(p.host.get(), Bg(), "zar.playlist", "check", R"({"path":"/lists/gone.m3u"})"),
              "plugin.not_found", "playlist file not found");
  ExpectIssue(PluginInvokeAction(p.host.get(), Bg(), "zar.playlist", "check", R"({"path":"lists/empty.m3u"})"),
              "plugin.not_found", "playlist file is empty");
  // Another plugin's "check" sends nothing.
  auto run = PluginInvokeAction(p.host.get(), Bg(), "zar.playlist", "run", R"({"path":"/lists/big.m3u"})");
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(outputOf(*run).Get("blob")->AsInt64(), -1);
}

// A file search that holds the guest's host call until the test lets it go, so a test
// knows the release's worker is busy.
struct HeldSearch : FileSearchReader {
  std::promise<void> entered;
  std::shared_future<void> release;
  Result<files::Listing> Search(const base::Context&, std::string_view, const files::BrowseOpts&) override {
    entered.set_value();
    release.wait();
    return files::Listing{};
  }
};

// A release has one worker for actions: a second call while one runs fails at once
// with the busy issue, and the call after the first ended runs.
TEST(PluginActions, ASecondCallOnTheBusySingleWorkerFailsAtOnce) {
  ActionProject p(std::string(kPlugin), "\n[[requests]]\ncapability = \"project.files.find\"\n", "hostscript");
  p.project.Entry(kPlugin).Grants->Grants.push_back({"project.files.find", {}});
  p.project.Save();
  auto search = std::make_shared<HeldSearch>();
  std::promise<void> release;
  search->release = release.get_future().share();
  auto entered = search->entered.get_future();
  p.host->SetFileSearchReader(search);
  std::string input =
      R"({"calls":["{\"schema\":\"zar.plugin.host.request/v1\",\"capability\":\"project.files.find\",)"
      R"(\"operation\":\"search\",\"input\":{\"q\":\"x\"}}"]})";
  auto first = std::async(std::launch::async, [&] { return p.Invoke("run", input); });
  entered.wait();
  ExpectIssue(p.Invoke("run", "{}"), "plugin.limit_exceeded", "worker already has an active invoke");
  release.set_value();
  (void)first.get();  // the script guest answers no result envelope; only its end matters
  // Free again: the next call gets its own answer, not the busy issue.
  auto after = p.Invoke("run", "{}");
  if (!after) {
    EXPECT_EQ(after.error().Message().find("active invoke"), std::string::npos) << after.error().Message();
  }
  EXPECT_EQ(p.workers(), 1);
}

// While an action's guest runs, the host answers its lifecycle reads and resolves and
// checks other calls: the action holds the host lock only to resolve its release.
TEST(PluginActions, LifecycleReadsDoNotWaitOnARunningAction) {
  ActionProject p(std::string(kPlugin), "\n[[requests]]\ncapability = \"project.files.find\"\n", "hostscript");
  p.project.Entry(kPlugin).Grants->Grants.push_back({"project.files.find", {}});
  p.project.Save();
  auto search = std::make_shared<HeldSearch>();
  std::promise<void> release;
  search->release = release.get_future().share();
  auto entered = search->entered.get_future();
  p.host->SetFileSearchReader(search);
  std::string input =
      R"({"calls":["{\"schema\":\"zar.plugin.host.request/v1\",\"capability\":\"project.files.find\",)"
      R"(\"operation\":\"search\",\"input\":{\"q\":\"x\"}}"]})";
  auto first = std::async(std::launch::async, [&] { return p.Invoke("run", input); });
  entered.wait();
  auto reads = std::async(std::launch::async, [&] {
    EXPECT_FALSE(p.host->PluginList().empty());
    EXPECT_TRUE(p.host->PluginStatus(kPlugin));
    EXPECT_EQ(p.host->Registry().Plugins.size(), 1u);
    auto checked = ValidateActionInput(p.host.get(), kPlugin, "run", ParseActionInput(R"({"n":2})"));
    EXPECT_TRUE(checked) << checked.error().Message();
  });
  // Generous: a read that waited would wait for the held call, which never ends alone.
  EXPECT_EQ(reads.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  release.set_value();
  reads.wait();
  (void)first.get();
}

// Two releases whose schemas share member names are each checked against their own.
TEST(PluginActions, EachReleaseChecksAgainstItsOwnSchemas) {
  ActionProject p;
  p.project.Add("demo.texts", Guest("action"), [&](testing::PluginPackage& pkg) {
    pkg.Manifest += kActions;
    pkg.Members.push_back({"schemas/in.json", R"({"type":"object","properties":{"n":{"type":"string"}}})"});
    pkg.Members.push_back({"schemas/out.json", R"({"type":"object"})"});
  });
  p.Load();
  const ActionInput word = ParseActionInput(R"({"n":"one"})");
  const ActionInput number = ParseActionInput(R"({"n":1})");
  auto code = [&](std::string_view id, const ActionInput& input) -> std::string {
    auto r = ValidateActionInput(p.host.get(), id, "run", input);
    if (r) return "ok";
    const auto* issue = r.error().As<plugincontract::PackageIssue>();
    return issue ? issue->Code : r.error().Message();
  };
  for (int round = 0; round < 2; ++round) {  // the second round meets the compiled schemas
    SCOPED_TRACE(round);
    EXPECT_EQ(code(kPlugin, word), "plugin.invalid_input");
    EXPECT_EQ(code(kPlugin, number), "ok");
    EXPECT_EQ(code("demo.texts", word), "ok");
    EXPECT_EQ(code("demo.texts", number), "plugin.invalid_input");
  }
  // Text that is not JSON is refused by the input check with the schema reader's account.
  auto broken = ValidateActionInput(p.host.get(), kPlugin, "run", ParseActionInput("{nope"));
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message().find("parse JSON"), std::string::npos) << broken.error().Message();
}

// A file search that, from inside the guest's host call, runs an action of the same
// release again and keeps what that nested call answered.
struct NestedInvoke : FileSearchReader {
  Host* host = nullptr;
  std::optional<Error> nested;
  Result<files::Listing> Search(const base::Context& ctx, std::string_view, const files::BrowseOpts&) override {
    auto inner = PluginInvokeAction(host, ctx, kPlugin, "run", std::nullopt);
    if (!inner) nested = inner.error();
    return files::Listing{};
  }
};

TEST(PluginActions, NestedCallIntoTheSameReleaseFailsAtOnce) {
  ActionProject p(std::string(kPlugin), "\n[[requests]]\ncapability = \"project.files.find\"\n", "hostscript");
  p.project.Entry(kPlugin).Grants->Grants.push_back({"project.files.find", {}});
  p.project.Save();
  auto search = std::make_shared<NestedInvoke>();
  search->host = p.host.get();
  p.host->SetFileSearchReader(search);
  std::string input =
      R"({"calls":["{\"schema\":\"zar.plugin.host.request/v1\",\"capability\":\"project.files.find\",)"
      R"(\"operation\":\"search\",\"input\":{\"q\":\"x\"}}"]})";
  auto outer = p.Invoke("run", input);
  ASSERT_FALSE(outer);  // the script guest answers no result envelope
  ASSERT_TRUE(search->nested.has_value()) << "the nested call did not fail";
  const auto* issue = search->nested->As<plugincontract::PackageIssue>();
  ASSERT_NE(issue, nullptr) << search->nested->Message();
  EXPECT_EQ(issue->Detail, "worker already has an active invoke");
}

}  // namespace
}  // namespace zar::plugins::contrib
