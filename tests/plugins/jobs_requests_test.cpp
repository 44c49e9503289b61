// Jobs that handlers ask for: the reading of a job request with the action input's
// fallbacks, and real action and event handlers in `zar plugin-worker` children whose
// answers become job receipts through the jobs subsystem's hooks.
#include "plugins/jobs/job_requests.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <mutex>

#include <string>
#include <vector>

#include "base/json.h"
#include "executable/manifest.h"
#include "plugins/contrib/actions.h"
#include "plugins/events/call.h"
#include "plugins/events/dispatch.h"
#include "plugins/host/host.h"
#include "plugins/jobs/install.h"
#include "plugins/jobs/submit.h"
#include "runtime_fixture.h"
#include "../support/context.h"

namespace zar::plugins::jobs {
namespace requests_test {
namespace {

using runtimetest::ExpectIssue;
using runtimetest::Guest;
using runtimetest::RuntimeProject;
using zar::testing::Bg;

TEST(JobRequests, ReadingARequestWithTheActionInputsFallbacks) {
  auto req = parseJobSubmitOutput(R"({"schema":"zar.plugin.job-submit/v1","kind":"  ","unit_count":0,)"
                                  R"("unit_delay_ms":0,"idempotency_key":"  ","params":null})",
                                  R"({"path":" @home/a.txt ","source_sha256":"abcdef0123","unit_count":5.9,)"
                                  R"("unit_delay_ms":250,"idempotency_key":" k "})");
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(req->Kind, "noop");
  EXPECT_EQ(req->SourcePath, "@home/a.txt");
  EXPECT_EQ(req->SourceSHA256, "abcdef0123");
  EXPECT_EQ(req->UnitCount, 5);
  EXPECT_EQ(req->UnitDelayMs, 250);
  EXPECT_EQ(req->IdempotencyKey, "k");
  EXPECT_TRUE(req->Params.empty());

  auto own = parseJobSubmitOutput(R"({"kind":"zar.examples.x","source_path":"@home/b","source_sha256":"12345678",)"
                                  R"("unit_count":2.9,"params":[1]})",
                                  R"({"path":"@home/a.txt","unit_count":5})");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->SourcePath, "@home/b");
  EXPECT_EQ(own->UnitCount, 2);
  EXPECT_EQ(own->Params, "[1]");  // encoded whatever its type

  ExpectIssue(parseJobSubmitOutput(R"({"kind":"noop","unit_count":1})", R"({"path":"@home/a.txt"})"),
              "plugin.invalid_input", "job submit requires source_path and source_sha256");
  ExpectIssue(parseJobSubmitOutput(R"({"kind":"noop","source_path":"a","source_sha256":"12345678"})", ""),
              "plugin.invalid_input", "unit_count must be positive");
  auto extract = parseJobSubmitOutput(R"({"kind":"containers.extract-all","source_path":"a","source_sha256":"12345678"})", "");
  ASSERT_TRUE(extract);  // its extraction step fills the count in
  EXPECT_EQ(extract->UnitCount, 0);

  EXPECT_EQ(jsonStringField("", "k"), "");
  EXPECT_EQ(jsonStringField("[1]", "k"), "");
  EXPECT_EQ(jsonStringField(R"({"k":3})", "k"), "");
  EXPECT_EQ(jsonNumberFieldRaw(R"({"k":"3"})", "k"), 0);
  EXPECT_EQ(jsonNumberFieldRaw(R"({"k":-2.5})", "k"), -2);
}

struct WorkerExe {
  WorkerExe() { ::setenv("ZAR_WORKER_EXE", ZAR_BIN, 1); }
  ~WorkerExe() { ::unsetenv("ZAR_WORKER_EXE"); }
};

std::string action(std::string_view id) {
  return "\n[[contributions.actions]]\nid = \"" + std::string(id) + "\"\nentrypoint = \"" + std::string(id) +
         "\"\ninput_schema = \"schemas/in.json\"\noutput_schema = \"schemas/out.json\"\n";
}

// One release of the job-request guest with its actions and an event handler.
struct JobRequestProject {
  WorkerExe exe;
  RuntimeProject p;
  std::shared_ptr<Host> host;
  std::string id = "acme.jobs";
  std::string digest;

  explicit JobRequestProject(bool may_write = true) {
    digest = p.Add(id, Guest("jobreq"), [may_write](testing::PluginPackage& pkg) {
                if (may_write) pkg.Manifest += "\n[[requests]]\ncapability = \"project.files.write\"\n";
                pkg.Manifest += action("noop") + action("keyed") + action("other") + action("extract") + action("commit");
                pkg.Members.push_back({"schemas/in.json", R"({"type":"object"})"});
                pkg.Members.push_back({"schemas/out.json", R"({"type":"object"})"});
              }).Digest;
    if (may_write) p.Entry(id).Grants->Grants.push_back(RegistryGrant{"project.files.write", {}});
    p.Save();
    auto loaded = Host::Load(p.dir.Path());
    EXPECT_TRUE(loaded) << loaded.error().Message();
    host = *loaded;
    events::InstallProjectEvents(host);
    InstallPluginJobs(host);
  }
  ~JobRequestProject() {
    if (host) host->stopRuntime(id);
  }
  Result<contrib::ActionInvocation> Invoke(std::string_view action_id, std::string_view input) {
    return contrib::PluginInvokeAction(host.get(), Bg(), id, action_id, input);
  }
  Result<events::EventCallResult> Event(std::string entry) {
    events::EventContribution c;
    c.PluginID = id;
    c.ContributionID = "h";
    c.Entrypoint = std::move(entry);
    c.ContentDigest = digest;
    AnyMap payload;
    payload.emplace("files", json::Value(1));
    payload.emplace("directories", json::Value(0));
    payload.emplace("scannedAt", json::Value("2026-12-17T10:00:00Z"));
    return events::invokeEvent(*host, Bg(), c, NewRootProjectEvent("scan.complete", payload));
  }
};

constexpr std::string_view kInput = R"({"path":"@home/a.txt","source_sha256":"abcdef0123","unit_count":5})";

TEST(JobRequests, AnActionsRequestBecomesAJobAndItsReceipt) {
  JobRequestProject t;
  auto made = t.Invoke("noop", kInput);
  ASSERT_TRUE(made) << made.error().Message();
  auto answer = json::Parse(made->Result);
  ASSERT_TRUE(answer);
  const json::Value* out = answer->Get("output");
  ASSERT_TRUE(out);
  auto jobs = PluginJobList(t.host.get(), Bg(), t.id);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  const PluginJob& job = jobs->front();
  EXPECT_EQ(job.Kind, "noop");
  EXPECT_EQ(job.Progress.Total, 5);
  EXPECT_EQ(job.SourcePath, "@home/a.txt");
  // The receipt is a record: exactly these members, in this order.
  EXPECT_NE(made->Result.find(R"("output":{"schema":"zar.plugin.job-submit/v1.result","job_id":")" + job.ID +
                              R"(","state":"queued","kind":"noop","progress":{"stage":"queued","total":5}})"),
            std::string::npos)
      << made->Result;
  EXPECT_EQ(out->Size(), 5u);
  ASSERT_TRUE(answer->Get("notices"));  // the answer's other members stay

  // The same idempotency key while the first is queued: the same job.
  auto first = t.Invoke("keyed", kInput);
  auto second = t.Invoke("keyed", kInput);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(json::Parse(first->Result)->Get("output")->Get("job_id")->AsString(),
            json::Parse(second->Result)->Get("output")->Get("job_id")->AsString());

  // An output of another schema passes; a request without a source fails the action.
  auto other = t.Invoke("other", kInput);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Result, R"({"schema":"zar.plugin.result/v1","output":{"schema":"zar.plugin.other/v1","x":1}})");
  ExpectIssue(t.Invoke("noop", R"({"unit_count":5})"), "plugin.invalid_input",
              "job submit requires source_path and source_sha256");

  // With 32 jobs active the submission's refusal is the action's, and no job is added.
  for (size_t have = PluginJobList(t.host.get(), Bg(), t.id)->size(); have < kMaxActiveJobs; ++have) {
    ASSERT_TRUE(t.Invoke("noop", kInput));
  }
  ExpectIssue(t.Invoke("noop", kInput), "plugin.limit_exceeded", "max concurrent plugin jobs per project reached");
  EXPECT_EQ(PluginJobList(t.host.get(), Bg(), t.id)->size(), kMaxActiveJobs);
}

TEST(JobRequests, AnEventHandlersRequestBecomesAJob) {
  JobRequestProject t;
  auto acked = t.Event("ack");
  ASSERT_TRUE(acked) << acked.error().Message();
  // Not a request: byte for byte as the guest answered.
  EXPECT_EQ(acked->Result, R"({"schema":"zar.plugin.result/v1",  "output":{"schema":"zar.plugin.event-result/v1"}})");
  auto full = t.Event("full");
  ASSERT_TRUE(full) << full.error().Message();
  auto jobs = PluginJobList(t.host.get(), Bg(), t.id);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->front().Kind, "noop");  // a blank kind
  EXPECT_EQ(jobs->front().Progress.Total, 2);
  EXPECT_NE(full->Result.find(R"("job_id":")" + jobs->front().ID), std::string::npos) << full->Result;
}

struct LogLines : EventLog {
  std::mutex mu;
  std::vector<std::string> lines;
  void Event(std::string_view level, std::string_view event, std::initializer_list<std::string_view> kv) override {
    std::string line = std::string(level) + " " + std::string(event);
    for (std::string_view v : kv) line += " " + std::string(v);
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
};

// A job that writes into the project needs the release's write grant whichever road
// asks for it: the host writes the bytes, but the plugin picks the paths. Nobody waits
// for an event handler's answer, so its refused request is a line on the log.
TEST(JobRequests, AWritingJobNeedsTheWriteGrantOnEveryRoad) {
  for (bool granted : {true, false}) {
    SCOPED_TRACE(granted ? "granted" : "not granted");
    JobRequestProject t(granted);
    auto log = std::make_shared<LogLines>();
    t.host->SetEventLog(log);
    PluginJobSubmitRequest direct{t.id, t.digest, "noop-commit", "@home/a.txt", "abcdef0123", "", 1, 0,
                                  R"({"commit":{"artifacts":[{"path":"out/b.txt","unit_index":0}]}})"};
    auto by_action = t.Invoke("commit", kInput);
    auto by_event = t.Event("commit");
    auto by_route = PluginJobSubmit(t.host.get(), Bg(), direct);
    auto jobs = PluginJobList(t.host.get(), Bg(), t.id);
    ASSERT_TRUE(jobs);
    if (granted) {
      EXPECT_TRUE(by_action && by_event && by_route);
      EXPECT_FALSE(jobs->empty());
      EXPECT_TRUE(log->lines.empty());
      continue;
    }
    ExpectIssue(by_action, "plugin.capability_denied", "project.files.write is not granted");
    ExpectIssue(by_event, "plugin.capability_denied", "project.files.write is not granted");
    ExpectIssue(by_route, "plugin.capability_denied", "project.files.write is not granted");
    EXPECT_TRUE(jobs->empty());
    ASSERT_EQ(log->lines.size(), 1u);
    EXPECT_EQ(log->lines[0],
              "warn plugin.event_job_refused plugin acme.jobs handler h event scan.complete error "
              "plugin.capability_denied: project.files.write is not granted");
  }
}

// The inspection of the one program the extract action names: two entries.
struct TwoEntries : JobInspectBackend {
  Result<executable::Manifest> InspectExecutable(const base::Context&, std::string_view path) override {
    EXPECT_EQ(path, "@home/game.pkg");
    executable::Manifest m;
    m.Source.SHA256 = "abcdef0123";
    for (const char* name : {"data/level.bin", "readme.txt"}) {
      executable::Entry e;
      e.ID = std::string("id:") + name;
      e.Name = name;
      e.Actions.push_back(executable::Action{"extract", {"raw"}, {}});
      m.Entries.push_back(e);
    }
    return m;
  }
};

TEST(JobRequests, AnActionsExtractAllRequestIsCompletedFromItsInput) {
  JobRequestProject t;
  constexpr std::string_view input = R"({"path":"@home/game.pkg","source_sha256":"abcdef0123","dest_dir":" out/game "})";
  ExpectIssue(t.Invoke("extract", input), "plugin.precondition_failed", "job inspect backend not configured");
  EXPECT_TRUE(PluginJobList(t.host.get(), Bg(), t.id)->empty());

  t.host->SetJobInspectBackend(std::make_shared<TwoEntries>());
  auto made = t.Invoke("extract", input);
  ASSERT_TRUE(made) << made.error().Message();
  auto jobs = PluginJobList(t.host.get(), Bg(), t.id);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  const PluginJob& job = jobs->front();
  EXPECT_EQ(job.Kind, "containers.extract-all");
  EXPECT_EQ(job.Progress.Total, 2);
  EXPECT_EQ(job.Params.Text(),
            R"({"dest_dir":"out/game","entries":[{"id":"id:data/level.bin","name":"data/level.bin",)"
            R"("representation":"raw","dest":"out/game/data/level.bin"},{"id":"id:readme.txt","name":"readme.txt",)"
            R"("representation":"raw","dest":"out/game/readme.txt"}],"source_sha256":"abcdef0123",)"
            R"("tally":{"failed":0,"skipped":0,"wrote":0}})");
  EXPECT_NE(made->Result.find(R"("kind":"containers.extract-all","progress":{"stage":"queued","total":2})"),
            std::string::npos)
      << made->Result;
}

}  // namespace
}  // namespace requests_test
}  // namespace zar::plugins::jobs
