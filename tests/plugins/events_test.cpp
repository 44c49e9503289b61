// Project events end to end: the event record and its check, the receivers worked out
// from a real registry and stored archives, the dispatcher's batch and limits, and event
// calls into real guests running in the built `zar plugin-worker`.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "plugincontract/schema/registry.h"
#include "plugins/events/call.h"
#include "plugins/events/contributions.h"
#include "plugins/events/dispatch.h"
#include "plugins/events/project_event.h"
#include "plugins/host/host.h"
#include "plugins/lifecycle/enable.h"
#include "plugins/runtime/supervisor.h"
#include "runtime_fixture.h"
#include "../support/context.h"

namespace zar::plugins {
namespace events_test {
namespace {

using zar::testing::Bg;
using runtimetest::ExpectIssue;
using runtimetest::Guest;
using runtimetest::Release;
using runtimetest::RuntimeProject;
using namespace events;

struct WorkerExe {
  WorkerExe() { ::setenv("ZAR_WORKER_EXE", ZAR_BIN, 1); }
  ~WorkerExe() { ::unsetenv("ZAR_WORKER_EXE"); }
};

struct Item {
  std::string id;
  std::string classes;  // TOML list body: "\"scan.complete\""
  std::string entry = "ack";
  std::string filter;
};

json::Value classList(const std::vector<std::string>& classes) {
  json::Value list = json::Value::MakeArray();
  for (const auto& c : classes) list.Push(json::Value(c));
  return list;
}

// Adds an event plugin whose items are those given, granted project.events.subscribe
// for granted_classes plus extra_requests requested (and not granted).
Release AddEventPlugin(RuntimeProject& p, const std::string& id, const std::vector<Item>& items,
                       const std::vector<std::string>& granted_classes, std::string module = {},
                       const std::string& extra_request = {},
                       const std::vector<std::pair<std::string, std::string>>& members = {}) {
  if (module.empty()) module = Guest("event");
  Release r = p.Add(id, module, [&](testing::PluginPackage& pkg) {
    std::string m = pkg.Manifest;
    m += "\n[[requests]]\ncapability = \"project.events.subscribe\"\n"
         "scope = { event_classes = [\"scan.complete\", \"file.indexed\", \"plugin.enabled\"] }\n";
    if (!extra_request.empty()) m += "\n[[requests]]\ncapability = \"" + extra_request + "\"\n";
    for (const Item& it : items) {
      m += "\n[[contributions.events]]\nid = \"" + it.id + "\"\nentrypoint = \"" + it.entry +
           "\"\nevent_classes = [" + it.classes + "]\n";
      if (!it.filter.empty()) m += "filter_schema = \"" + it.filter + "\"\n";
    }
    pkg.Manifest = m;
    for (const auto& [path, bytes] : members) pkg.Set(path, bytes);
  });
  RegistryGrant g{"project.events.subscribe", {}};
  g.Scope.emplace("event_classes", classList(granted_classes));
  p.Entry(id).Grants->Grants.push_back(g);
  p.Save();
  return r;
}

std::shared_ptr<Host> load(const RuntimeProject& p) {
  auto host = Host::Load(p.dir.Path());
  EXPECT_TRUE(host) << host.error().Message();
  return host ? *host : nullptr;
}

std::vector<std::string> ids(const std::vector<EventContribution>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.PluginID + "/" + c.ContributionID);
  return out;
}

ProjectEvent scanEvent() {
  AnyMap payload;
  payload.emplace("files", json::Value(3));
  payload.emplace("directories", json::Value(1));
  payload.emplace("scannedAt", json::Value("2026-12-17T10:00:00Z"));
  return NewRootProjectEvent("scan.complete", std::move(payload));
}

TEST(ProjectEventRecord, RootEventShapeAndValidation) {
  ProjectEvent ev = scanEvent();
  EXPECT_EQ(ev.EventID.size(), 26u);
  EXPECT_EQ(ev.EventID, ev.RootEventID);
  EXPECT_EQ(ev.Depth, 0);
  ASSERT_FALSE(ev.OccurredAt.empty());
  EXPECT_EQ(ev.OccurredAt.back(), 'Z');
  auto text = encodeProjectEvent(ev);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("origin_"), std::string::npos);
  EXPECT_EQ(text->rfind(R"({"schema":"zar.plugin.project-event/v1","event_id":)", 0), 0u) << *text;

  auto root = plugincontract::schema::SourceRoot();
  ASSERT_TRUE(root);
  EXPECT_TRUE(ValidateProjectEvent(*root, ev));
  struct Case {
    const char* name;
    std::function<void(ProjectEvent&)> edit;
    bool ok;
  };
  std::vector<Case> cases = {
      {"depth 4", [](ProjectEvent& e) { e.Depth = 4; }, true},
      {"depth 5", [](ProjectEvent& e) { e.Depth = 5; }, false},
      {"unknown class", [](ProjectEvent& e) { e.Class = "scan.started"; }, false},
      {"null payload", [](ProjectEvent& e) { e.Payload.reset(); }, false},
      {"lower-case id", [](ProjectEvent& e) { for (char& c : e.EventID) c = char(std::tolower(c)); }, false},
      {"origin", [](ProjectEvent& e) { e.OriginPluginID = "acme.other"; e.OriginCallID = e.EventID; }, true},
  };
  for (const Case& c : cases) {
    ProjectEvent e = ev;
    c.edit(e);
    EXPECT_EQ(ValidateProjectEvent(*root, e).has_value(), c.ok) << c.name;
  }
}

TEST(EventReceivers, GrantsStatesAndFiltersDecideWhoReceives) {
  RuntimeProject p;
  const std::string both = R"("scan.complete", "file.indexed")";
  AddEventPlugin(p, "acme.scoped", {{"h", both}}, {"scan.complete"});
  AddEventPlugin(p, "acme.ungranted", {{"h", both}}, {"scan.complete", "file.indexed"}, {}, "http.client");
  AddEventPlugin(p, "acme.olddigest", {{"h", both}}, {"scan.complete"});
  p.Entry("acme.olddigest").Grants->ContentDigest = "sha256:" + std::string(64, '0');
  AddEventPlugin(p, "acme.unapproved", {{"h", both}}, {"scan.complete"});
  p.Entry("acme.unapproved").Approval->ContentDigest = "sha256:" + std::string(64, '1');
  Release q = AddEventPlugin(p, "acme.quarantined", {{"h", both}}, {"scan.complete"});
  p.Entry("acme.quarantined").Quarantine = RegistryQuarantine{q.Digest, "bad", "2026-01-01T00:00:00Z", "operator"};
  AddEventPlugin(p, "acme.paused", {{"h", both}}, {"scan.complete"});
  p.Entry("acme.paused").DurableState = "approved";
  const std::string schema = R"({"type":"object","properties":{"files":{"minimum":10}}})";
  AddEventPlugin(p, "acme.filter",
                 {{"reject", both, "ack", "filter.json"}, {"missing", both, "ack", "nope.json"}, {"plain", both}},
                 {"scan.complete"}, {}, {}, {{"filter.json", schema}});
  p.Save();
  auto host = load(p);
  ASSERT_TRUE(host);

  auto scan = EventContributionsForEvent(host.get(), scanEvent());
  ASSERT_TRUE(scan) << scan.error().Message();
  EXPECT_EQ(ids(*scan), (std::vector<std::string>{"acme.filter/plain", "acme.scoped/h"}));

  AnyMap indexed;
  indexed.emplace("reason", json::Value("save"));
  indexed.emplace("paths", classList({"@main/a.txt"}));
  auto files = EventContributionsForEvent(host.get(), NewRootProjectEvent("file.indexed", indexed));
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty()) << ids(*files).size();

  // An unknown class reads nothing: not even a broken registry file.
  p.dir.Write(".zevarizov/plugins/registry.json", "{broken");
  auto unknown = EventContributionsForEvent(host.get(), NewRootProjectEvent("scan.started", {}));
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
  EXPECT_FALSE(EventContributionsForEvent(host.get(), scanEvent()));
}

TEST(EventReceivers, FortyItemsGiveTheFirstThirtyTwoSorted) {
  RuntimeProject p;
  auto items = [](int n, const char* prefix) {
    std::vector<Item> out;
    for (int i = 0; i < n; ++i) out.push_back({std::string(prefix) + std::to_string(10 + i), R"("scan.complete")"});
    return out;
  };
  // Registry order z, m, a: the 32 are z's 15, m's 15 and a's first 2.
  AddEventPlugin(p, "acme.z", items(15, "z"), {"scan.complete"});
  AddEventPlugin(p, "acme.m", items(15, "m"), {"scan.complete"});
  AddEventPlugin(p, "acme.a", items(10, "a"), {"scan.complete"});
  auto host = load(p);
  ASSERT_TRUE(host);
  auto got = EventContributionsForEvent(host.get(), scanEvent());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 32u);
  EXPECT_EQ(ids(*got).front(), "acme.a/a10");
  EXPECT_EQ(ids(*got)[1], "acme.a/a11");
  EXPECT_EQ(ids(*got)[2], "acme.m/m10");
  EXPECT_EQ(ids(*got).back(), "acme.z/z24");
}

// Records the deliveries the dispatcher makes.
struct Recorder {
  std::vector<std::pair<std::string, ProjectEvent>> got;
  EventDeliverer fn() {
    return [this](const base::Context&, const EventContribution& c, const ProjectEvent& e) {
      got.emplace_back(c.PluginID, e);
    };
  }
};

ProjectEvent indexedEvent(std::vector<std::string> paths, const char* reason, const char* scanned = "") {
  AnyMap payload;
  payload.emplace("reason", json::Value(reason));
  payload.emplace("paths", classList(paths));
  if (*scanned) payload.emplace("scannedAt", json::Value(scanned));
  return NewRootProjectEvent("file.indexed", payload);
}

TEST(EventDispatch, BatchLimitsAndSuppression) {
  RuntimeProject p;
  const std::string all = R"("scan.complete", "file.indexed", "plugin.enabled")";
  AddEventPlugin(p, "acme.one", {{"h", all}}, {"scan.complete", "file.indexed", "plugin.enabled"});
  AddEventPlugin(p, "acme.two", {{"h", all}}, {"scan.complete", "file.indexed", "plugin.enabled"});
  auto host = load(p);
  ASSERT_TRUE(host);
  Recorder rec;

  EnqueueProjectEvent(host.get(), Bg(), indexedEvent({"@main/a", " @main/b "}, "save", "2026-12-17T10:00:00Z"),
                      rec.fn());
  EnqueueProjectEvent(host.get(), Bg(), indexedEvent({"@main/b", "@main/c", " "}, "watch", "2026-12-17T11:00:00Z"),
                      rec.fn());
  // "scan.complete" goes at once and leaves the batch alone.
  EnqueueProjectEvent(host.get(), Bg(), scanEvent(), rec.fn());
  ASSERT_EQ(rec.got.size(), 2u);
  EXPECT_EQ(rec.got[0].second.Class, "scan.complete");
  rec.got.clear();
  PluginFlushProjectEvents(host.get(), Bg(), rec.fn());
  ASSERT_EQ(rec.got.size(), 2u);
  const ProjectEvent& flushed = rec.got[0].second;
  EXPECT_EQ(flushed.Class, "file.indexed");
  EXPECT_EQ(flushed.Payload->at("reason").AsString(), "save");
  EXPECT_EQ(flushed.Payload->at("scannedAt").AsString(), "2026-12-17T11:00:00Z");
  EXPECT_EQ(flushed.Payload->at("paths"), classList({"@main/a", "@main/b", "@main/c"}));
  rec.got.clear();
  PluginFlushProjectEvents(host.get(), Bg(), rec.fn());
  EnqueueProjectEvent(host.get(), Bg(), indexedEvent({" ", ""}, "save"), rec.fn());
  PluginFlushProjectEvents(host.get(), Bg(), rec.fn());
  EXPECT_TRUE(rec.got.empty());

  std::vector<std::string> seventy;
  for (int i = 0; i < 70; ++i) seventy.push_back("@main/f" + std::to_string(i));
  EXPECT_EQ(mergeIndexedPaths({}, seventy).size(), 64u);
  EXPECT_EQ(mergeIndexedPaths({}, seventy).back(), "@main/f63");

  ProjectEvent deep = scanEvent();
  deep.Depth = 5;
  PluginDispatchProjectEvent(host.get(), Bg(), deep, rec.fn());
  ProjectEvent blank = scanEvent();
  blank.RootEventID = "  ";
  PluginDispatchProjectEvent(host.get(), Bg(), blank, rec.fn());
  EXPECT_TRUE(rec.got.empty());
  deep.Depth = 4;
  PluginDispatchProjectEvent(host.get(), Bg(), deep, rec.fn());
  EXPECT_EQ(rec.got.size(), 2u);
  rec.got.clear();

  ProjectEvent from_one = scanEvent();
  from_one.OriginPluginID = " acme.one ";
  PluginDispatchProjectEvent(host.get(), Bg(), from_one, rec.fn());
  AnyMap about;
  about.emplace("plugin_id", json::Value("acme.two"));
  about.emplace("content_digest", json::Value("sha256:" + std::string(64, 'a')));
  PluginDispatchProjectEvent(host.get(), Bg(), NewRootProjectEvent("plugin.enabled", about), rec.fn());
  ASSERT_EQ(rec.got.size(), 2u);
  EXPECT_EQ(rec.got[0].first, "acme.two");
  EXPECT_EQ(rec.got[1].first, "acme.one");
}

TEST(EventDispatch, SixtyFourDeliveriesPerRootThenNoneAndTheCounterGoes) {
  RuntimeProject p;
  AddEventPlugin(p, "acme.one", {{"h", R"("scan.complete")"}}, {"scan.complete"});
  AddEventPlugin(p, "acme.two", {{"h", R"("scan.complete")"}}, {"scan.complete"});
  auto host = load(p);
  ASSERT_TRUE(host);
  Recorder rec;
  ProjectEvent root = scanEvent();
  // Events of one chain share the root's budget across dispatches.
  for (int i = 0; i < 40; ++i) {
    ProjectEvent child = scanEvent();
    child.RootEventID = root.EventID;
    child.Depth = 1;
    PluginDispatchProjectEvent(host.get(), Bg(), child, rec.fn());
  }
  EXPECT_EQ(rec.got.size(), 64u);
  EXPECT_EQ(host->Events().deliveries.at(root.EventID), 64);
  PluginDispatchProjectEvent(host.get(), Bg(), root, rec.fn());
  EXPECT_EQ(rec.got.size(), 64u);
  // Once the root itself was dispatched nothing of its chain can follow.
  EXPECT_TRUE(host->Events().deliveries.empty());
  PluginDispatchProjectEvent(host.get(), Bg(), scanEvent(), rec.fn());
  EXPECT_EQ(rec.got.size(), 66u);
  EXPECT_TRUE(host->Events().deliveries.empty());
}

EventContribution contributionOf(const std::string& id, const Release& r, std::string entry) {
  EventContribution c;
  c.PluginID = id;
  c.ContributionID = "h";
  c.Entrypoint = std::move(entry);
  c.ContentDigest = r.Digest;
  return c;
}

TEST(EventCall, AnswersAndRefusalsOfRealGuests) {
  WorkerExe exe;
  RuntimeProject p;
  Release r = AddEventPlugin(p, "acme.guest", {{"h", R"("scan.complete")"}}, {"scan.complete"});
  auto host = load(p);
  ASSERT_TRUE(host);
  const std::string id = "acme.guest";

  // The payload bound is checked before any worker starts.
  AnyMap big;
  big.emplace("x", json::Value(std::string(65536 - 8 + 1, 'a')));
  ExpectIssue(invokeEvent(*host, Bg(), contributionOf(id, r, "ack"), NewRootProjectEvent("scan.complete", big)),
              "plugin.limit_exceeded", "event payload exceeds max size");
  ProjectEvent deep = scanEvent();
  deep.Depth = 5;
  EXPECT_FALSE(invokeEvent(*host, Bg(), contributionOf(id, r, "ack"), deep));
  EXPECT_FALSE(host->Runtime() && host->Runtime()->workerCountFor(id, r.Digest) > 0);

  big["x"] = json::Value(std::string(65536 - 8, 'a'));
  auto sent = invokeEvent(*host, Bg(), contributionOf(id, r, "ack"), NewRootProjectEvent("scan.complete", big));
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(sent->Result,
            R"({"schema":"zar.plugin.result/v1","output":{"schema":"zar.plugin.event-result/v1"}})");
  EXPECT_EQ(sent->CallID.size(), 26u);

  struct Case {
    const char* entry;
    const char* code;
    const char* detail;
  };
  const Case cases[] = {
      {"null", "plugin.invalid_input", "guest event output is not an object"},
      {"missing", "plugin.invalid_input", "guest result missing output"},
      {"service", "plugin.invalid_input",
       "guest event output schema must be zar.plugin.event-result/v1 or zar.plugin.job-submit/v1"},
      {"  \t ", "plugin.invalid_input", "event has no entrypoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    ExpectIssue(invokeEvent(*host, Bg(), contributionOf(id, r, c.entry), scanEvent()), c.code, c.detail);
  }
  auto job = invokeEvent(*host, Bg(), contributionOf(id, r, "job"), scanEvent());
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_NE(job->Result.find("zar.plugin.job-submit/v1"), std::string::npos);
}

TEST(EventCall, ReleaseWithoutModuleIsRefused) {
  WorkerExe exe;
  RuntimeProject p;
  Release r = p.Add("acme.nomodule", "");
  auto host = load(p);
  ASSERT_TRUE(host);
  ExpectIssue(invokeEvent(*host, Bg(), contributionOf("acme.nomodule", r, "ack"), scanEvent()), "plugin.wasm_invalid",
              "event plugin has no server module");
}

TEST(EventHost, EnqueueCallsTheHandlerWhoseHostCallReentersTheHost) {
  WorkerExe exe;
  RuntimeProject p;
  Release r = AddEventPlugin(p, "acme.reenter", {{"h", R"("scan.complete", "file.indexed")", "hostcall"}},
                             {"scan.complete", "file.indexed"});
  auto host = load(p);
  ASSERT_TRUE(host);
  InstallProjectEvents(host);
  // The handler's host call takes mu for its grant lookup: had the dispatcher held mu or
  // eventMu across the call, this would never return.
  host->EnqueueProjectEvent(Bg(), scanEvent());
  ASSERT_TRUE(host->Runtime());
  EXPECT_EQ(host->Runtime()->workerCountFor("acme.reenter", r.Digest), 1);
  EXPECT_EQ(p.RuntimeState("acme.reenter"), "ready");

  // The flush returns only once the handler has answered.
  bool answered = false;
  host->EnqueueProjectEvent(Bg(), indexedEvent({"@main/a.txt"}, "save"));
  PluginFlushProjectEvents(host.get(), Bg(), [&](const base::Context& ctx, const EventContribution& c,
                                                 const ProjectEvent& e) {
    auto out = invokeEvent(*host, ctx, c, e);
    EXPECT_TRUE(out) << out.error().Message();
    answered = out.has_value();
  });
  EXPECT_TRUE(answered);
  EXPECT_TRUE(host->Events().deliveries.empty());
}

TEST(EventHost, ARefusedAnswerStopsOnlyItsOwnDelivery) {
  WorkerExe exe;
  RuntimeProject p;
  Release bad = AddEventPlugin(p, "acme.a", {{"h", R"("scan.complete")", "null"}}, {"scan.complete"});
  Release good = AddEventPlugin(p, "acme.b", {{"h", R"("scan.complete")", "ack"}}, {"scan.complete"});
  auto host = load(p);
  ASSERT_TRUE(host);
  std::vector<std::string> outcomes;
  PluginDispatchProjectEvent(host.get(), Bg(), scanEvent(),
                             [&](const base::Context& ctx, const EventContribution& c, const ProjectEvent& e) {
                               auto out = invokeEvent(*host, ctx, c, e);
                               outcomes.push_back(c.PluginID + (out ? " ok" : " " + out.error().Message()));
                             });
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_NE(outcomes[0].find("acme.a"), std::string::npos);
  EXPECT_NE(outcomes[0].find("guest event output is not an object"), std::string::npos) << outcomes[0];
  EXPECT_EQ(outcomes[1], "acme.b ok");

  // The dispatcher's own call path reaches the second receiver as well.
  host->Runtime()->stop("acme.b");
  PluginDispatchProjectEvent(host.get(), Bg(), scanEvent());
  EXPECT_EQ(host->Runtime()->workerCountFor("acme.a", bad.Digest), 1);
  EXPECT_EQ(host->Runtime()->workerCountFor("acme.b", good.Digest), 1);
}

TEST(EventHost, EnablingAPluginTellsTheOtherSubscribers) {
  WorkerExe exe;
  RuntimeProject p;
  const std::string cls = R"("plugin.enabled")";
  Release a = AddEventPlugin(p, "acme.a", {{"h", cls}}, {"plugin.enabled"});
  Release b = AddEventPlugin(p, "acme.b", {{"h", cls}}, {"plugin.enabled"});
  p.Entry("acme.b").Enabled = false;
  p.Entry("acme.b").DurableState = "approved";
  p.Save();
  auto host = load(p);
  ASSERT_TRUE(host);
  InstallProjectEvents(host);
  auto enabled = PluginEnable(host.get(), "acme.b", b.Digest, "operator", false);
  ASSERT_TRUE(enabled) << enabled.error().Message();
  // acme.a's worker exists only because its handler was called.
  EXPECT_EQ(host->Runtime()->workerCountFor("acme.a", a.Digest), 1);
}

}  // namespace
}  // namespace events_test
}  // namespace zar::plugins
