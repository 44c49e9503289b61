// The events a job makes are root events whoever asked for it: the index changes of an
// event handler's job and its end reach every subscribed plugin, the job's own plugin
// included, each as a root of its own, as do those of a job submitted directly. Real
// handlers in `zar plugin-worker` children, the engine's own commit backend and index
// events, and a sink that hands the engine's project events to the host as the engine's
// plugin facade does.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "app/core/core.h"
#include "app/engine.h"
#include "app/events/hub.h"
#include "app/events/project_events.h"
#include "app/plugins/job_commit.h"
#include "app/save/project_saves.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "plugins/events/dispatch.h"
#include "plugins/host/host.h"
#include "plugins/jobs/install.h"
#include "plugins/jobs/runner.h"
#include "plugins/jobs/submit.h"
#include "jobs_fixture.h"
#include "runtime_fixture.h"
#include "../support/context.h"

namespace zar::plugins::jobs {
namespace event_chain_test {
namespace {

using namespace std::chrono_literals;
using runtimetest::Guest;
using runtimetest::RuntimeProject;
using zar::testing::Bg;

// Polls until pred holds or a minute has passed: chains of worker calls and job runs
// take their time on a loaded machine.
bool Until(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

struct WorkerExe {
  WorkerExe() { ::setenv("ZAR_WORKER_EXE", ZAR_BIN, 1); }
  ~WorkerExe() { ::unsetenv("ZAR_WORKER_EXE"); }
};

// The engine's project events to the host: enqueued as root events, then flushed.
struct HostSink : app::ProjectEventSink {
  std::weak_ptr<Host> host;
  bool hostLoaded() const override { return true; }
  void enqueueProjectEvent(const base::Context& ctx, std::string_view cls, const std::string& payload,
                           bool flush) override {
    std::shared_ptr<Host> h = host.lock();
    if (!h) return;
    AnyMap map;
    if (Result<json::Value> v = json::Parse(payload); v && v->IsObject()) {
      for (const auto& [name, value] : v->Members()) map.emplace(name, value);
    }
    h->EnqueueProjectEvent(ctx, NewRootProjectEvent(cls, std::move(map)));
    if (flush) events::PluginFlushProjectEvents(h.get(), ctx);
  }
};

json::Value classList(const std::vector<std::string>& classes) {
  json::Value list = json::Value::MakeArray();
  for (const auto& c : classes) list.Push(json::Value(c));
  return list;
}

// A release of the job-request guest whose one event handler runs entry for classes,
// for the events whose payload filter (a JSON Schema, "" for none) accepts. With
// job_entry, the first class goes to entry and the others to job_entry, for the
// events job_filter accepts.
std::string addHandler(RuntimeProject& p, const std::string& id, const std::string& entry,
                       const std::vector<std::string>& classes, bool writes, const std::string& filter = "",
                       const std::string& job_entry = "", const std::string& job_filter = "") {
  std::string list;
  for (const auto& c : classes) list += (list.empty() ? "\"" : ", \"") + c + "\"";
  std::string digest = p.Add(id, Guest("jobreq"), [&](testing::PluginPackage& pkg) {
                          pkg.Manifest += "\n[[requests]]\ncapability = \"project.events.subscribe\"\nscope = { "
                                          "event_classes = [" + list + "] }\n";
                          if (writes) pkg.Manifest += "\n[[requests]]\ncapability = \"project.files.write\"\n";
                          if (!job_entry.empty()) {
                            std::string rest;
                            for (size_t i = 1; i < classes.size(); ++i) rest += (rest.empty() ? "\"" : ", \"") + classes[i] + "\"";
                            pkg.Manifest += "\n[[contributions.events]]\nid = \"h\"\nentrypoint = \"" + entry +
                                            "\"\nevent_classes = [\"" + classes[0] + "\"]\n"
                                            "\n[[contributions.events]]\nid = \"j\"\nentrypoint = \"" + job_entry +
                                            "\"\nevent_classes = [" + rest + "]\nfilter_schema = \"schemas/jobs.json\"\n";
                            pkg.Members.push_back({"schemas/jobs.json", job_filter});
                            return;
                          }
                          pkg.Manifest += "\n[[contributions.events]]\nid = \"h\"\nentrypoint = \"" + entry +
                                          "\"\nevent_classes = [" + list + "]\n";
                          if (!filter.empty()) {
                            pkg.Manifest += "filter_schema = \"schemas/filter.json\"\n";
                            pkg.Members.push_back({"schemas/filter.json", filter});
                          }
                        }).Digest;
  RegistryGrant g{"project.events.subscribe", {}};
  g.Scope.emplace("event_classes", classList(classes));
  p.Entry(id).Grants->Grants.push_back(g);
  if (writes) p.Entry(id).Grants->Grants.push_back(RegistryGrant{"project.files.write", {}});
  p.Save();
  return digest;
}

// "acme.jobs" answers a scan with a "noop-commit" job writing out/a.txt and its sidecar,
// and the end of such a job of its own with a job whose params hold the event it heard;
// "acme.watch" answers every index change and the end of every job not its own with
// such a job too.
struct ChainProject {
  WorkerExe exe;
  RuntimeProject p;
  std::string writer_digest;
  std::shared_ptr<Host> host;
  std::shared_ptr<app::Engine> engine;
  std::shared_ptr<HostSink> sink = std::make_shared<HostSink>();

  ChainProject() {
    writer_digest = addHandler(p, "acme.jobs", "commit", {"scan.complete", "plugin.job.completed"}, true,
                               R"({"properties":{"plugin_id":{"const":"acme.jobs"}}})", "trace",
                               R"({"required":["kind"],"properties":{"kind":{"const":"noop-commit"}}})");
    addHandler(p, "acme.watch", "trace", {"file.indexed", "plugin.job.completed"}, false,
               R"({"not":{"required":["plugin_id"],"properties":{"plugin_id":{"const":"acme.watch"}}}})");
    EXPECT_TRUE(base::MkdirAll(p.dir.Path("out")).has_value());
    auto loaded = Host::Load(p.dir.Path());
    EXPECT_TRUE(loaded) << loaded.error().Message();
    host = *loaded;
    events::InstallProjectEvents(host);
    InstallPluginJobs(host);
    auto opened = app::Engine::Open(p.dir.Path());
    EXPECT_TRUE(opened) << opened.error().Message();
    engine = *opened;
    sink->host = host;
    engine->core().events().setProjectEventSink(sink);
    host->SetJobCommitBackend(std::make_shared<app::EngineJobCommit>(engine->core(), engine->Saves()));
    StartJobRunner(host.get(), Bg());
  }
  ~ChainProject() {
    StopJobRunner(host.get());
    host->stopRuntime("acme.jobs");
    host->stopRuntime("acme.watch");
    if (engine) {
      EXPECT_TRUE(engine->Close().has_value());
    }
  }

  std::vector<PluginJob> Jobs(const std::string& plugin) {
    auto jobs = PluginJobList(host.get(), Bg(), plugin);
    EXPECT_TRUE(jobs) << jobs.error().Message();
    return jobs ? *jobs : std::vector<PluginJob>{};
  }
  // Waits until plugin has n jobs and every job of the project has ended.
  bool Settled(const std::string& plugin, size_t n) {
    bool ok = Until([&] {
      if (Jobs(plugin).size() < n) return false;
      for (const PluginJob& j : Jobs("")) {
        if (!jobTerminal(j.State)) return false;
      }
      return true;
    });
    WaitJobsIdle(host.get(), 10000ms);
    return ok;
  }
  // The events the watcher's jobs answered.
  std::vector<json::Value> Traced() {
    std::vector<json::Value> out;
    for (const PluginJob& job : Jobs("acme.watch")) {
      // The guest's whole call: the envelope whose input is the event call.
      auto params = json::Parse(job.Params.Text());
      const json::Value* input = params ? params->Get("input") : nullptr;
      const json::Value* event = input ? input->Get("event") : nullptr;
      EXPECT_TRUE(event) << job.Params.Text();
      if (event) out.push_back(*event);
    }
    return out;
  }
};

std::string text(const json::Value& event, std::string_view key) {
  const json::Value* v = event.Get(key);
  return v && v->IsString() ? v->AsString() : std::string("<absent>");
}

TEST(JobEventChains, ARootsCounterLivesWhileAnythingHoldsIt) {
  RuntimeProject p;
  auto loaded = Host::Load(p.dir.Path());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  Host& host = **loaded;
  auto counted = [&](const std::string& root) {
    std::lock_guard lock(host.Events().mu);
    return host.Events().deliveries.contains(root);
  };
  rememberJobEventChain(host.Events(), "job-1", EventChain{"R", 2, "acme.a"});
  rememberJobEventChain(host.Events(), "job-1", EventChain{"S", 0, "acme.b"});  // the first chain stays
  rememberJobEventChain(host.Events(), "job-2", EventChain{"R", 3, "acme.a"});
  holdEventRoot(host.Events(), "R");
  ASSERT_TRUE(events::reserveEventDelivery(host.Events(), "R"));
  releaseEventRoot(host.Events(), "R");  // the root's own dispatch is over; two jobs still carry it
  EXPECT_EQ(jobEventChain(host.Events(), "job-1")->Depth, 2);
  forgetJobEventChain(host.Events(), "job-1");
  EXPECT_TRUE(counted("R"));
  forgetJobEventChain(host.Events(), "job-2");
  forgetJobEventChain(host.Events(), "job-2");  // a second end changes nothing
  EXPECT_FALSE(counted("R"));
  EXPECT_FALSE(jobEventChain(host.Events(), "job-1"));

  // Scopes nest, and a null one stands for none.
  EventChain outer{"R", 0, "acme.a"};
  {
    ChainedEventScope a(&outer);
    {
      ChainedEventScope none(nullptr);
      EXPECT_EQ(ChainedEventScope::Current(), nullptr);
    }
    EXPECT_EQ(ChainedEventScope::Current(), &outer);
    ProjectEvent derived = NewDerivedProjectEvent(outer, "file.indexed", std::nullopt);
    EXPECT_EQ(derived.RootEventID, "R");
    EXPECT_EQ(derived.Depth, 1);
    EXPECT_EQ(derived.OriginPluginID, "acme.a");
    EXPECT_NE(derived.EventID, "R");
  }
  EXPECT_EQ(ChainedEventScope::Current(), nullptr);
  EXPECT_FALSE(handledEventChain(base::WithValue(Bg(), kHandledEventChain, EventChain{" ", 1, "x"})));
  EXPECT_EQ(handledEventChain(base::WithValue(Bg(), kHandledEventChain, outer))->RootEventID, "R");
}

TEST(JobEventChains, AnEventHandlersJobMakesRootEventsItsOwnPluginHearsToo) {
  ChainProject t;
  AnyMap payload;
  payload.emplace("files", json::Value(1));
  payload.emplace("directories", json::Value(0));
  payload.emplace("scannedAt", json::Value("2026-12-17T10:00:00Z"));
  ProjectEvent scan = NewRootProjectEvent("scan.complete", payload);
  events::PluginDispatchProjectEvent(t.host.get(), Bg(), scan);
  ASSERT_TRUE(t.Settled("acme.jobs", 2));
  ASSERT_TRUE(t.Settled("acme.watch", 4));

  // The plugin heard the end of its own job, as a root event.
  std::vector<PluginJob> own = t.Jobs("acme.jobs");
  ASSERT_EQ(own.size(), 2u);
  const PluginJob& writer = own[1].Kind == "noop-commit" ? own[1] : own[0];
  const PluginJob& heard = own[1].Kind == "noop-commit" ? own[0] : own[1];
  EXPECT_EQ(writer.State, "completed") << writer.Error;
  EXPECT_EQ(zar::testing::ReadFile(t.p.dir.Path("out/a.txt")), "noop job " + writer.ID + " unit 0\n");
  auto heard_params = json::Parse(heard.Params.Text());
  ASSERT_TRUE(heard_params);
  const json::Value* own_end = heard_params->Get("input") ? heard_params->Get("input")->Get("event") : nullptr;
  ASSERT_TRUE(own_end) << heard.Params.Text();
  EXPECT_EQ(text(*own_end, "class"), "plugin.job.completed");
  EXPECT_EQ(text(*own_end->Get("payload"), "job_id"), writer.ID);
  EXPECT_EQ(own_end->Get("depth")->AsInt64(), 0);

  // Both index changes, each on its own, then the ends of both jobs of acme.jobs: every
  // one a root.
  std::vector<json::Value> seen = t.Traced();
  ASSERT_EQ(seen.size(), 4u);
  std::vector<std::string> classes, paths;
  for (const json::Value& ev : seen) {
    classes.push_back(text(ev, "class"));
    EXPECT_EQ(text(ev, "root_event_id"), text(ev, "event_id"));
    EXPECT_NE(text(ev, "event_id"), scan.EventID);
    EXPECT_EQ(ev.Get("depth")->AsInt64(), 0);
    EXPECT_EQ(text(ev, "origin_plugin_id"), "<absent>");
    if (text(ev, "class") == "file.indexed") {
      const json::Value* list = ev.Get("payload")->Get("paths");
      ASSERT_TRUE(list && list->Size() == 1u);
      paths.push_back((*list)[0].AsString());
    }
  }
  std::sort(classes.begin(), classes.end());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(classes, (std::vector<std::string>{"file.indexed", "file.indexed", "plugin.job.completed",
                                               "plugin.job.completed"}));
  EXPECT_EQ(paths, (std::vector<std::string>{"@home/out/a.meta.json", "@home/out/a.txt"}));

  // No job carries the scan's chain: its delivery counter is gone.
  std::lock_guard lock(t.host->Events().mu);
  EXPECT_TRUE(t.host->Events().deliveries.empty());
  EXPECT_TRUE(t.host->Events().rootHolds.empty());
  EXPECT_TRUE(t.host->Events().jobChains.empty());
}

TEST(JobEventChains, AJobSubmittedDirectlyStartsFreshRoots) {
  ChainProject t;
  PluginJobSubmitRequest r;
  r.PluginID = "acme.jobs";
  r.ContentDigest = t.writer_digest;
  r.Kind = "noop-commit";
  r.SourcePath = "@home/a.txt";
  r.SourceSHA256 = "abcdef0123";
  r.UnitCount = 1;
  r.Params = R"({"commit":{"artifacts":[{"path":"out/b.txt","unit_index":0}]}})";
  auto job = PluginJobSubmit(t.host.get(), Bg(), r);
  ASSERT_TRUE(job) << job.error().Message();
  // Its index change and its end, and the end of the job acme.jobs made on hearing it.
  ASSERT_TRUE(t.Settled("acme.jobs", 2));
  ASSERT_TRUE(t.Settled("acme.watch", 3));
  std::vector<json::Value> seen = t.Traced();
  ASSERT_EQ(seen.size(), 3u);
  for (const json::Value& ev : seen) {
    EXPECT_EQ(text(ev, "root_event_id"), text(ev, "event_id"));
    EXPECT_EQ(ev.Get("depth")->AsInt64(), 0);
    EXPECT_EQ(text(ev, "origin_plugin_id"), "<absent>");
  }
}

}  // namespace
}  // namespace event_chain_test
}  // namespace zar::plugins::jobs
