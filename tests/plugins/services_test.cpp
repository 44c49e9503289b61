// Service contributions and service calls: the services read from manifests, the
// enabled ones listed from a real registry and stored archives, the resolution of one
// service with its refusals in order, and calls of each phase into the service guest
// running in the built `zar plugin-worker`.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "plugincontract/schema/documents.h"
#include "plugins/host/host.h"
#include "plugins/runtime/supervisor.h"
#include "plugins/services/call.h"
#include "plugins/services/contributions.h"
#include "services_fixture.h"
#include "../support/context.h"

namespace zar::plugins {
namespace services_test {
namespace {

using namespace services;
using runtimetest::ExpectIssue;
using servicetest::AddServicePlugin;
using runtimetest::Release;
using runtimetest::RuntimeProject;
using servicetest::Svc;
using zar::testing::Bg;

plugincontract::schema::Document manifestOf(const std::string& toml) {
  auto doc = plugincontract::schema::DecodeTOMLDocument(toml);
  EXPECT_TRUE(doc) << doc.error().Message();
  return doc ? plugincontract::schema::NormalizeDocument(*doc) : plugincontract::schema::Document();
}

std::shared_ptr<Host> load(const RuntimeProject& p) {
  auto host = Host::Load(p.dir.Path());
  EXPECT_TRUE(host) << host.error().Message();
  return host ? *host : nullptr;
}

std::vector<std::string> ids(const std::vector<ServiceContribution>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.PluginID + "/" + s.ContributionID);
  return out;
}

TEST(ServiceContributions, ManifestItemsReadDefensively) {
  auto manifest = manifestOf(R"(
[[contributions.services]]
id = "plain"
startup_entrypoint = "start"
capabilities = ["a", "", 3, "b"]

[[contributions.services]]
id = "nostart"
tick_entrypoint = "tick"

[[contributions.services]]
id = "ticks"
title = "Ticking"
startup_entrypoint = " start "
tick_entrypoint = "tick"
health_entrypoint = "health"
shutdown_entrypoint = "stop"

[[contributions.services]]
id = "unpaired"
startup_entrypoint = "start"
tick_entrypoint = "tick"

[[contributions.services]]
id = "notick"
startup_entrypoint = "start"

[[contributions.scheduled]]
id = "ticks"
entrypoint = "other"
interval_seconds = 90.7

[[contributions.scheduled]]
id = "ticks"
interval_seconds = 600

[[contributions.scheduled]]
id = "notick"
interval_seconds = 60
)");
  std::vector<ServiceContribution> got = servicesFromManifest("acme.p", "sha256:d", manifest);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].ContributionID, "plain");
  EXPECT_EQ(got[0].Title, "plain");
  EXPECT_EQ(got[0].Capabilities, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got[0].TickIntervalSeconds, 0);
  EXPECT_EQ(got[1].Title, "Ticking");
  EXPECT_EQ(got[1].StartupEntrypoint, " start ");  // kept as written: the call trims
  EXPECT_EQ(got[1].TickIntervalSeconds, 90);        // the first scheduled entry, truncated
  EXPECT_EQ(got[1].PluginID, "acme.p");
  EXPECT_EQ(got[1].ContentDigest, "sha256:d");
  EXPECT_EQ(got[2].ContributionID, "unpaired");
  EXPECT_EQ(got[2].TickIntervalSeconds, 0);
  EXPECT_EQ(got[3].ContributionID, "notick");
  EXPECT_EQ(got[3].TickIntervalSeconds, 0);  // no tick entry point: the schedule is not read

  EXPECT_FALSE(serviceFromManifest("acme.p", "d", manifest, "nostart"));
  EXPECT_FALSE(serviceFromManifest("acme.p", "d", manifest, "missing"));
  EXPECT_TRUE(serviceFromManifest("acme.p", "d", manifest, "unpaired"));
  EXPECT_TRUE(servicesFromManifest("acme.p", "d", manifestOf("contributions = 3\n")).empty());
  EXPECT_TRUE(servicesFromManifest("acme.p", "d", manifestOf("[contributions]\nservices = \"x\"\n")).empty());

  auto encoded = json::Encode(got[0]);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, R"({"plugin_id":"acme.p","contribution_id":"plain","title":"plain",)"
                      R"("startup_entrypoint":"start","content_digest":"sha256:d","capabilities":["a","b"]})");
}

TEST(ServiceContributions, EnabledListingAndResolutionRefusals) {
  RuntimeProject p;
  AddServicePlugin(p, "acme.svc", {{"a"}, {"b", ""}}, std::vector<std::string>{"a", "b"});
  AddServicePlugin(p, "acme.other", {{"x"}}, std::vector<std::string>{"y"});
  Release q = AddServicePlugin(p, "acme.quar", {{"q"}});
  p.Entry("acme.quar").Quarantine = RegistryQuarantine{q.Digest, "bad", "2026-01-01T00:00:00Z", "operator"};
  AddServicePlugin(p, "acme.olddigest", {{"o"}});
  p.Entry("acme.olddigest").Grants->ContentDigest = "sha256:" + std::string(64, '0');
  AddServicePlugin(p, "acme.paused", {{"p"}});
  p.Entry("acme.paused").DurableState = "installed-disabled";
  p.Entry("acme.paused").Enabled = false;
  AddServicePlugin(p, "acme.unapproved", {{"u"}});
  p.Entry("acme.unapproved").Approval.reset();
  p.Save();
  auto host = load(p);
  ASSERT_TRUE(host);

  auto listed = ServiceContributionsEnabled(host.get());
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"acme.svc/a"}));

  base::MutexLock lock(host->Mutex());
  struct Case {
    const char* plugin;
    const char* service;
    const char* code;
    const char* detail;
  };
  const Case cases[] = {
      {"   ", "a", "plugin.not_found", "unknown plugin"},
      {"acme.svc", " \t ", "plugin.not_found", "unknown service"},
      {"acme.none", "a", "plugin.not_found", "unknown plugin acme.none"},
      {"acme.svc", "b", "plugin.not_found", "unknown service b"},
      {"acme.svc", "zz", "plugin.not_found", "unknown service zz"},
      {"acme.other", "x", "plugin.capability_denied", "project.services.run is not granted for this service id"},
      {"acme.quar", "q", "plugin.quarantined", "invoke while quarantined"},
      {"acme.olddigest", "o", "plugin.capability_denied", "missing grant for \"plugin.state\""},
      {"acme.paused", "p", "plugin.not_enabled", "plugin is not enabled"},
      {"acme.unapproved", "u", "plugin.precondition_failed", "invoke without approval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.plugin) + "/" + c.service);
    ExpectIssue(resolveServiceContributionLocked(*host, c.plugin, c.service), c.code, c.detail);
  }
  auto trimmed = resolveServiceContributionLocked(*host, "  acme.svc ", " a\t");
  ASSERT_TRUE(trimmed) << trimmed.error().Message();
  EXPECT_EQ(trimmed->PluginID, "acme.svc");
  EXPECT_EQ(trimmed->ContributionID, "a");
  // The drain of a plugin being disabled skips only the enabled-state check.
  EXPECT_TRUE(resolveServiceContributionLocked(*host, "acme.paused", "p", true));
  ExpectIssue(resolveServiceContributionLocked(*host, "acme.quar", "q", true), "plugin.quarantined",
              "invoke while quarantined");
}

TEST(ServiceContributions, ThirtyThreeServicesListTheFirstThirtyTwoSorted) {
  RuntimeProject p;
  auto eight = [](const char* prefix) {
    std::vector<Svc> out;
    for (int i = 0; i < 8; ++i) out.push_back({std::string(prefix) + std::to_string(i)});
    return out;
  };
  // Registry order z, m, a, b, c: the 32 are all of z, m, a and b; c's one is the 33rd.
  for (const char* id : {"acme.z", "acme.m", "acme.a", "acme.b"}) AddServicePlugin(p, id, eight(id + 5));
  AddServicePlugin(p, "acme.c", {{"c0"}});
  auto host = load(p);
  ASSERT_TRUE(host);
  auto listed = ServiceContributionsEnabled(host.get());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 32u);
  EXPECT_EQ(ids(*listed).front(), "acme.a/a0");
  EXPECT_EQ(ids(*listed)[8], "acme.b/b0");
  EXPECT_EQ(ids(*listed).back(), "acme.z/z7");
  for (const auto& s : *listed) EXPECT_NE(s.PluginID, "acme.c");

  RuntimeProject empty;
  auto none = load(empty);
  ASSERT_TRUE(none);
  auto nothing = ServiceContributionsEnabled(none.get());
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  ExpectIssue(ServiceContributionsEnabled(nullptr), "plugin.not_found", "plugins not loaded");
}

ServiceCallArgs argsWith(int64_t missed, std::string reason) {
  ServiceCallArgs a;
  a.OccurredAt = "2026-03-09T12:00:00Z";
  a.ServeStartedAt = "2026-03-09T11:00:00Z";
  a.EnabledAt = "2026-03-09T11:30:00Z";
  a.MissedTicks = missed;
  a.Reason = std::move(reason);
  return a;
}

TEST(ServiceCall, InputEntryPointsAndResultChecks) {
  auto tick = buildServiceCallInput("tick", argsWith(2, ""));
  ASSERT_TRUE(tick) << tick.error().Message();
  EXPECT_EQ(*tick, R"({"schema":"zar.plugin.service-call/v1","phase":"tick","occurred_at":"2026-03-09T12:00:00Z",)"
                   R"("missed_ticks":2,"context":{"serve_started_at":"2026-03-09T11:00:00Z",)"
                   R"("enabled_at":"2026-03-09T11:30:00Z"}})");
  EXPECT_EQ(buildServiceCallInput("tick", argsWith(0, ""))->find("missed_ticks"), std::string::npos);
  EXPECT_EQ(buildServiceCallInput("health", argsWith(3, ""))->find("missed_ticks"), std::string::npos);
  auto stop = buildServiceCallInput("shutdown", argsWith(0, std::string(256, 'r')));
  ASSERT_TRUE(stop);
  EXPECT_NE(stop->find(R"("reason":")"), std::string::npos);
  EXPECT_FALSE(buildServiceCallInput("shutdown", argsWith(0, std::string(257, 'r'))));
  ServiceCallArgs long_time = argsWith(0, "");
  long_time.OccurredAt = std::string(65, '1');
  EXPECT_FALSE(buildServiceCallInput("startup", long_time));
  for (const char* phase : {"Tick", " tick", "tick ", "stop", ""}) {
    ExpectIssue(buildServiceCallInput(phase, argsWith(0, "")), "plugin.invalid_input", "unknown service phase");
  }

  ServiceContribution s;
  s.StartupEntrypoint = " start ";
  s.TickEntrypoint = "   ";
  EXPECT_EQ(*servicePhaseEntrypoint("startup", s), "start");
  ExpectIssue(servicePhaseEntrypoint("tick", s), "plugin.invalid_input", "service has no tick_entrypoint");
  ExpectIssue(servicePhaseEntrypoint("health", s), "plugin.invalid_input", "service has no health_entrypoint");
  ExpectIssue(servicePhaseEntrypoint("shutdown", s), "plugin.invalid_input", "service has no shutdown_entrypoint");
  s.StartupEntrypoint = "";
  ExpectIssue(servicePhaseEntrypoint("startup", s), "plugin.invalid_input",
              "service has no entrypoint for phase startup");

  struct Case {
    const char* result;
    const char* detail;  // "" accepts
  };
  const Case cases[] = {
      {R"({"schema":"zar.plugin.result/v1","output":{"schema":"zar.plugin.service-result/v1"}})", ""},
      {R"({"schema":"zar.plugin.result/v1","output":{"schema":"zar.plugin.service-result/v1","status":"degraded"}})",
       ""},
      {"nope", "guest result is not JSON"},
      {"[1]", "guest result is not JSON"},
      {R"({"schema":"zar.plugin.result/v2","output":{}})", "guest result schema must be zar.plugin.result/v1"},
      {R"({"schema":"zar.plugin.result/v1"})", "guest result missing output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    if (*c.detail == '\0') {
      EXPECT_TRUE(validateServiceResultLocked(c.result, s));
    } else {
      ExpectIssue(validateServiceResultLocked(c.result, s), "plugin.invalid_input", c.detail);
    }
  }
  // The output's own schema: no other member, and only the three statuses.
  EXPECT_FALSE(validateServiceResultLocked(
      R"({"schema":"zar.plugin.result/v1","output":{"schema":"zar.plugin.service-result/v1","extra":1}})", s));
  EXPECT_FALSE(validateServiceResultLocked(
      R"({"schema":"zar.plugin.result/v1","output":{"schema":"zar.plugin.service-result/v1","status":"fine"}})", s));
}

TEST(ServiceCall, PhasesOfTheRealGuest) {
  servicetest::WorkerExe exe;
  RuntimeProject p;
  Release r = AddServicePlugin(p, "acme.svc",
                               {{"s", "rec", "gate", "rec", "rec", "60"}, {"notick", "rec"}, {"big", "rec", "", "big"},
                                {"big1", "rec", "", "big1"}});
  AddServicePlugin(p, "acme.nomodule", {{"s"}}, std::nullopt, std::string());
  auto host = load(p);
  ASSERT_TRUE(host);
  const std::string id = "acme.svc";
  const ServiceCallArgs args = argsWith(0, "");
  const ServiceParts parts{*host, *host};

  // Resolution comes before the phase, and a missing entry point before any worker.
  ExpectIssue(PluginInvokeService(&parts, Bg(), id, "zz", "Tick", args), "plugin.not_found", "unknown service zz");
  ExpectIssue(PluginInvokeService(&parts, Bg(), id, "s", " tick", args), "plugin.invalid_input",
              "unknown service phase");
  ExpectIssue(PluginInvokeService(&parts, Bg(), id, "notick", "tick", args), "plugin.invalid_input",
              "service has no tick_entrypoint");
  EXPECT_FALSE(host->Runtime() && host->Runtime()->workerCountFor(id, r.Digest) > 0);
  ExpectIssue(PluginInvokeService(nullptr, Bg(), id, "s", "tick", args), "plugin.not_found", "plugins not loaded");
  ExpectIssue(PluginInvokeService(&parts, Bg(), "acme.nomodule", "s", "startup", args), "plugin.wasm_invalid",
              "service plugin has no server module");

  auto started = PluginInvokeService(&parts, Bg(), id, "s", "startup", args);
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(started->CallID.size(), 26u);
  auto kept = servicetest::waitPhase(p, id, "startup", 1);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Key, "c-" + started->CallID + "-rec");
  EXPECT_EQ(kept[0].Context("serve_started_at"), "2026-03-09T11:00:00Z");
  EXPECT_EQ(kept[0].Context("enabled_at"), "2026-03-09T11:30:00Z");

  // Exactly 8 MiB passes; one byte more is refused.
  EXPECT_TRUE(PluginInvokeService(&parts, Bg(), id, "big", "health", args));
  ExpectIssue(PluginInvokeService(&parts, Bg(), id, "big1", "health", args), "plugin.limit_exceeded",
              "guest result exceeds max output size");

  // A busy primary worker refuses at once, with no retry.
  auto ticking =
      std::async(std::launch::async, [&] { return PluginInvokeService(&parts, Bg(), id, "s", "tick", args); });
  servicetest::waitPhase(p, id, "tick", 1);
  ExpectIssue(PluginInvokeService(&parts, Bg(), id, "s", "health", args), "plugin.limit_exceeded",
              "worker already has an active invoke");
  servicetest::openGate(p, id);
  auto ticked = ticking.get();
  EXPECT_TRUE(ticked) << ticked.error().Message();
  EXPECT_TRUE(servicetest::keptPhase(p, id, "health").empty());

  // Disabled: only the disable drain's shutdown call reaches the guest.
  p.Entry(id).Enabled = false;
  p.Entry(id).DurableState = "installed-disabled";
  p.Save();
  for (const char* phase : {"tick", "health", "startup", "shutdown"}) {
    ExpectIssue(PluginInvokeService(&parts, Bg(), id, "s", phase, args), "plugin.not_enabled", "plugin is not enabled");
  }
  ServiceCallArgs drain = argsWith(0, "plugin.disable");
  drain.ForDisableDrain = true;
  auto stopped = PluginInvokeService(&parts, Bg(), id, "s", "shutdown", drain);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_NE(stopped->Result.find(R"("status":"ok")"), std::string::npos) << stopped->Result;
  // That call may still save the plugin's state, though the plugin is recorded as
  // disabled: the guest kept the call in a record. No other call may.
  auto saved = servicetest::keptPhase(p, id, "shutdown");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].Key, "c-" + stopped->CallID + "-rec");
}

}  // namespace
}  // namespace services_test
}  // namespace zar::plugins
