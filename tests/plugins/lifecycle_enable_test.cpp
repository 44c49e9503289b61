// Enable and disable over a real host and real `zar plugin-worker` children: the
// registry entry each writes, the calls into events, services and jobs (recorded by
// hooks installed on the host), the purge of the plugin's index rows, the refusals
// (each leaving registry.json as it was), the repack acknowledgement and a worker start
// that fails after the enabling write.
#include "plugins/lifecycle/enable.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/env.h"
#include "../support/plugin_package.h"
#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "files/index/store.h"
#include "lifecycle_fixture.h"
#include "plugins/host/hooks.h"
#include "plugins/host/host.h"
#include "plugins/host/paths.h"
#include "plugins/host/registry.h"
#include "plugins/lifecycle/install.h"
#include "plugins/lifecycle/stage_ops.h"
#include "plugins/runtime/supervisor.h"

namespace zar::plugins::lifecycle_enable_test {
namespace {

using lifecycle_fixture::BytesReader;
using lifecycle_fixture::ExpectIssue;
using lifecycle_fixture::GuestModule;
using zar::testing::MinimalPluginPackage;
using zar::testing::PluginPackage;
using zar::testing::ReadFile;
using zar::testing::TempDir;

constexpr std::string_view kID = "demo.package";
constexpr std::string_view kOtherDigest = "sha256:1111111111111111111111111111111111111111111111111111111111111111";

using zar::testing::ScopedEnv;

// Every call the lifecycle operations make into events, services and jobs, in order.
struct RecordingHooks : LifecycleHooks {
  std::vector<std::string> calls;
  std::vector<ProjectEvent> events;

  void EnqueueProjectEvent(const base::Context&, const ProjectEvent& event) override {
    calls.push_back("event " + event.Class);
    events.push_back(event);
  }
  void OnServiceSchedulerPluginEnabled(const base::Context&, std::string_view id) override {
    calls.push_back("services on " + std::string(id));
  }
  void OnServiceSchedulerPluginDisabled(const base::Context&, std::string_view id, std::string_view reason) override {
    calls.push_back("services off " + std::string(id) + " " + std::string(reason));
  }
  Status CancelPluginJobsForPlugin(std::string_view id) override {
    calls.push_back("jobs off " + std::string(id));
    return {};
  }
  void WarmPackageRuntimeForPlugin(std::string_view id, std::string_view) override {
    calls.push_back("warm " + std::string(id));
  }
};

struct Project {
  TempDir dir;
  std::shared_ptr<Host> host;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  ScopedEnv worker{"ZAR_WORKER_EXE", ZAR_BIN};

  Project() {
    auto loaded = Host::Load(dir.Path());
    EXPECT_TRUE(loaded.has_value()) << loaded.error().Message();
    if (loaded) host = *loaded;
    if (host) host->SetLifecycleHooks(hooks);
  }
  ~Project() {
    if (host) host->stopRuntime(kID);
  }
  // Stages and installs the package; returns its content digest.
  std::string install(const PluginPackage& pkg) {
    auto s = PluginStage(host.get(), BytesReader(pkg.Zip()));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return "";
    auto rec = PluginInstall(host.get(), s->Token, s->ArchiveDigest, s->ContentDigest);
    EXPECT_TRUE(rec.has_value()) << rec.error().Message();
    return s->ContentDigest;
  }
  std::string installApproved(const PluginPackage& pkg) {
    std::string digest = install(pkg);
    auto rec = PluginApprove(host.get(), kID, digest, "", "");
    EXPECT_TRUE(rec.has_value()) << rec.error().Message();
    return digest;
  }
  RegistryFile registry() const {
    auto reg = loadRegistry(dir.Path());
    EXPECT_TRUE(reg.has_value()) << reg.error().Message();
    return reg ? *reg : RegistryFile{};
  }
  RegistryPlugin entry() const {
    RegistryFile reg = registry();
    return reg.Plugins.empty() ? RegistryPlugin{} : reg.Plugins[0];
  }
  // Changes registry.json behind the host's back, as another writer would.
  template <class Fn>
  void edit(Fn&& fn) {
    RegistryFile reg = registry();
    fn(reg.Plugins[0]);
    auto st = saveRegistry(dir.Path(), reg);
    ASSERT_TRUE(st) << st.error().Message();
  }
  std::string registryText() const { return ReadFile(RegistryPath(dir.Path())); }
  int running(std::string_view digest) const { return host->Runtime() ? host->Runtime()->workerCountFor(kID, digest) : 0; }
};

PluginPackage packageOf(std::string_view extra = "", std::string_view version = "1.0.0") {
  PluginPackage p = MinimalPluginPackage(GuestModule("package.wasm"));
  const std::string from = "version = \"1.0.0\"";
  p.Manifest.replace(p.Manifest.find(from), from.size(), "version = \"" + std::string(version) + "\"");
  p.Manifest += extra;
  return p;
}

constexpr std::string_view kRequestsLog = "\n[[requests]]\ncapability = \"plugin.log\"\n";

TEST(Enable, StartsAWorkerWritesTheEntryAndEmitsTheEvent) {
  Project p;
  const std::string digest = p.installApproved(packageOf(kRequestsLog));
  // A grant with a scope of its own still covers the request: only capabilities count.
  p.edit([&](RegistryPlugin& e) {
    RegistryGrant g{"plugin.log", {}};
    g.Scope.emplace("max_bytes", json::Value(1024));
    e.Grants = RegistryGrants{digest, "", {g}};
  });
  const std::string before = p.registry().ETag;
  // A slot resolved before the enable must not outlive it.
  const std::string key(64, 'a');
  cachePackageRuntimeSlot(key, PackageRuntimeSlot{.PluginID = std::string(kID)});
  ASSERT_TRUE(cachedPackageRuntimeSlot(" " + std::string(64, 'A') + " ").has_value());

  auto rec = PluginEnable(p.host.get(), std::string(" ") + std::string(kID) + " ", digest, "  ", false);
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(rec->DurableState, "enabled");
  EXPECT_TRUE(rec->Enabled);
  EXPECT_EQ(p.running(digest), 1);
  EXPECT_FALSE(cachedPackageRuntimeSlot(key).has_value());

  const RegistryFile reg = p.registry();
  EXPECT_EQ(reg.ETag, nextETag(before));
  const RegistryPlugin& e = reg.Plugins[0];
  EXPECT_EQ(e.DurableState, "enabled");
  EXPECT_TRUE(e.Enabled);
  EXPECT_EQ(e.RuntimeState, "ready");  // written by the runtime after the enabling write
  const RegistryHistoryEntry& h = e.UpdateHistory.back();
  EXPECT_EQ(h.Event, "enabled");
  EXPECT_EQ(h.Actor, "operator");
  EXPECT_EQ(h.ToContentDigest, digest);
  EXPECT_EQ(h.At, reg.UpdatedAt);
  EXPECT_TRUE(h.FromContentDigest.empty() && h.Outcome.empty() && h.Note.empty());

  EXPECT_EQ(p.hooks->calls, (std::vector<std::string>{"warm demo.package", "services on demo.package",
                                                       "event plugin.enabled"}));
  ASSERT_EQ(p.hooks->events.size(), 1u);
  const ProjectEvent& ev = p.hooks->events[0];
  EXPECT_EQ(ev.Schema, "zar.plugin.project-event/v1");
  EXPECT_EQ(ev.EventID.size(), 26u);
  EXPECT_EQ(ev.RootEventID, ev.EventID);
  EXPECT_EQ(ev.Depth, 0);
  EXPECT_TRUE(ev.OriginPluginID.empty());
  ASSERT_EQ(ev.Payload->size(), 2u);
  EXPECT_EQ(ev.Payload->at("plugin_id"), json::Value(kID));
  EXPECT_EQ(ev.Payload->at("content_digest"), json::Value(digest));

  ExpectIssue(PluginEnable(p.host.get(), kID, digest, "", false), "plugin.already_enabled",
              "release is already enabled");
}

TEST(Enable, RefusalsLeaveTheRegistryAsItWas) {
  struct Case {
    const char* name;
    std::string_view extra;                       // manifest lines
    std::function<void(RegistryPlugin&, const std::string&)> setup;  // on registry.json
    std::string digest;                           // "" = the installed one
    std::string actor;
    std::string code, detail;
  };
  const std::vector<Case> cases = {
      {"never approved", "", [](RegistryPlugin& e, const std::string&) { e.Approval.reset(); e.DurableState = "installed-disabled"; },
       "", "", "plugin.precondition_failed", "enable without approval"},
      {"approval of another digest", "",
       [](RegistryPlugin& e, const std::string&) { e.Approval->ContentDigest = std::string(kOtherDigest); }, "", "",
       "plugin.precondition_failed", "enable without approval"},
      {"quarantined", "",
       [](RegistryPlugin& e, const std::string& d) {
         e.DurableState = "quarantined";
         e.Quarantine = RegistryQuarantine{d, "bad", "2026-01-01T00:00:00Z", "operator"};
       },
       "", "", "plugin.quarantined", "enable while quarantined"},
      {"stale digest", "", nullptr, std::string(kOtherDigest), "", "plugin.digest_stale",
       "enable digest is not the active content digest"},
      {"active digest without a release", "",
       [](RegistryPlugin& e, const std::string&) { e.ActiveContentDigest = std::string(kOtherDigest); },
       std::string(kOtherDigest), "", "plugin.release_not_found", "enable digest is not an installed release"},
      {"request without grant", kRequestsLog, nullptr, "", "", "plugin.capability_denied",
       "missing grant for \"plugin.log\""},
      {"empty grant list", kRequestsLog,
       [](RegistryPlugin& e, const std::string& d) { e.Grants = RegistryGrants{d, "", {}}; }, "", "",
       "plugin.capability_denied", "missing grant for \"plugin.log\""},
      {"grants of another digest", kRequestsLog,
       [](RegistryPlugin& e, const std::string&) {
         e.Grants = RegistryGrants{std::string(kOtherDigest), "", {RegistryGrant{"plugin.log", {}}}};
       },
       "", "", "plugin.capability_denied", "missing grant for \"plugin.log\""},
      {"actor too long", "", nullptr, "", std::string(257, 'a'), "plugin.precondition_failed",
       "updated_by is longer than 256 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    const std::string digest = p.installApproved(packageOf(c.extra));
    if (c.setup) p.edit([&](RegistryPlugin& e) { c.setup(e, digest); });
    const std::string before = p.registryText();
    ExpectIssue(PluginEnable(p.host.get(), kID, c.digest.empty() ? digest : c.digest, c.actor, false), c.code,
                c.detail);
    EXPECT_EQ(p.registryText(), before);
    EXPECT_EQ(p.running(digest), 0);
    EXPECT_TRUE(p.hooks->calls.empty());
  }
  Project p;
  ExpectIssue(PluginEnable(p.host.get(), "demo.none", "sha256:x", "", false), "plugin.not_found",
              "unknown plugin demo.none");
  ExpectIssue(PluginEnable(nullptr, kID, "sha256:x", "", false), "plugin.not_found", "plugins not loaded");
}

TEST(Enable, TwoReleasesOfOneVersionNeedTheAcknowledgement) {
  Project p;
  const std::string digest = p.installApproved(packageOf("", "1.2.0"));
  p.edit([&](RegistryPlugin& e) {
    RegistryRelease other = e.Releases[0];
    other.ContentDigest = std::string(kOtherDigest);
    other.Approval.reset();
    e.Releases.push_back(std::move(other));
  });
  const std::string before = p.registryText();
  ExpectIssue(PluginEnable(p.host.get(), kID, digest, "", false), "plugin.version_repacked",
              "enable requires version-repacked acknowledgement");
  EXPECT_EQ(p.registryText(), before);

  auto rec = PluginEnable(p.host.get(), kID, digest, "", true);
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(rec->DurableState, "enabled");
}

TEST(Enable, ATransportMarkedRepackedNeedsTheAcknowledgement) {
  Project p;
  const std::string digest = p.installApproved(packageOf());
  p.edit([](RegistryPlugin& e) { e.Releases[0].Transports[0].VersionRepacked = true; });
  ExpectIssue(PluginEnable(p.host.get(), kID, digest, "", false), "plugin.version_repacked",
              "enable requires version-repacked acknowledgement");
  EXPECT_TRUE(PluginEnable(p.host.get(), kID, digest, "", true).has_value());
}

TEST(Enable, AWorkerThatCannotStartLeavesTheReleaseEnabledWithoutRuntimeState) {
  Project p;
  const std::string digest = p.installApproved(packageOf());
  ScopedEnv broken("ZAR_WORKER_EXE", "/bin/true");
  auto rec = PluginEnable(p.host.get(), kID, digest, "", false);
  ASSERT_FALSE(rec.has_value());
  EXPECT_TRUE(p.hooks->calls.empty());  // nothing after the failed start runs

  auto status = p.host->PluginStatus(kID);
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(status->DurableState, "enabled");
  EXPECT_TRUE(status->Enabled);
  EXPECT_EQ(status->RuntimeState, "");
  EXPECT_EQ(p.entry().RuntimeState, "");
  EXPECT_EQ(p.running(digest), 0);
}

// A plugin-inspector and an executable-inspection row of plugin in the project's index.
void addIndexRows(files::Store& store, std::string_view plugin, std::string_view digest) {
  files::PluginInspectorRecord r;
  r.PluginID = std::string(plugin);
  r.ContentDigest = std::string(digest);
  r.InspectorID = "meta";
  r.FilePath = "docs/a.txt";
  r.Fields.emplace("title", json::Value("A"));
  r.SearchText = "alpha";
  r.Complete = true;
  ASSERT_TRUE(store.UpsertPluginInspector(r));
  files::ExecutableInspectCacheRecord x;
  x.PluginID = std::string(plugin);
  x.ContentDigest = std::string(digest);
  x.ContributionID = "exe";
  x.FilePath = "bin/a";
  x.ManifestJSON = "{}";
  x.Complete = true;
  ASSERT_TRUE(store.UpsertExecutableInspect(x));
}

TEST(Disable, StopsEverythingOfThePluginAndPurgesOnlyItsRows) {
  Project p;
  const std::string digest = p.installApproved(packageOf());
  ASSERT_TRUE(PluginEnable(p.host.get(), kID, digest, "", false).has_value());
  ASSERT_EQ(p.running(digest), 1);
  {
    auto store = files::Store::Open(FileIndexPath(p.dir.Path()));
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    addIndexRows(**store, kID, digest);
    addIndexRows(**store, kID, kOtherDigest);  // an older release goes as well
    addIndexRows(**store, "demo.other", digest);
    ASSERT_TRUE((*store)->Close());
  }
  p.hooks->calls.clear();
  p.hooks->events.clear();

  auto rec = PluginDisable(p.host.get(), kID, digest, "alice");
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(rec->DurableState, "installed-disabled");
  EXPECT_FALSE(rec->Enabled);
  EXPECT_EQ(p.running(digest), 0);
  const RegistryPlugin e = p.entry();
  EXPECT_EQ(e.DurableState, "installed-disabled");
  EXPECT_FALSE(e.Enabled);
  EXPECT_EQ(e.RuntimeState, "");
  EXPECT_EQ(e.UpdateHistory.back().Event, "disabled");
  EXPECT_EQ(e.UpdateHistory.back().Actor, "alice");
  EXPECT_EQ(e.UpdateHistory.back().ToContentDigest, digest);

  EXPECT_EQ(p.hooks->calls, (std::vector<std::string>{"services off demo.package plugin.disable",
                                                       "jobs off demo.package", "event plugin.disabled"}));
  ASSERT_EQ(p.hooks->events.size(), 1u);
  EXPECT_EQ(p.hooks->events[0].Payload->size(), 2u);
  EXPECT_EQ(p.hooks->events[0].Payload->at("content_digest"), json::Value(digest));

  auto store = files::Store::Open(FileIndexPath(p.dir.Path()));
  ASSERT_TRUE(store.has_value());
  for (std::string_view d : {std::string_view(digest), kOtherDigest}) {
    auto gone = (*store)->GetPluginInspector(kID, d, "meta", "docs/a.txt");
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(gone->has_value());
    auto exe = (*store)->GetExecutableInspect(kID, d, "exe", "bin/a");
    ASSERT_TRUE(exe.has_value());
    EXPECT_FALSE(exe->has_value());
  }
  auto kept = (*store)->GetPluginInspector("demo.other", digest, "meta", "docs/a.txt");
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->has_value());
  auto kept_exe = (*store)->GetExecutableInspect("demo.other", digest, "exe", "bin/a");
  ASSERT_TRUE(kept_exe.has_value());
  EXPECT_TRUE(kept_exe->has_value());
}

TEST(Disable, ApprovedButNeverEnabledMovesToInstalledDisabled) {
  Project p;
  const std::string digest = p.installApproved(packageOf());
  auto rec = PluginDisable(p.host.get(), kID, digest, "");
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(rec->DurableState, "installed-disabled");
  const RegistryPlugin e = p.entry();
  EXPECT_EQ(e.DurableState, "installed-disabled");
  EXPECT_EQ(e.UpdateHistory.back().Event, "disabled");
  EXPECT_EQ(e.UpdateHistory.back().Actor, "operator");
  // Without an index file the purges have nothing to remove and create none.
  EXPECT_FALSE(base::Exists(FileIndexPath(p.dir.Path())));
}

TEST(Disable, QuarantinedOrAlreadyDisabledIsReturnedUnchanged) {
  struct Case {
    const char* name;
    std::function<void(RegistryPlugin&, const std::string&)> setup;
  };
  const std::vector<Case> cases = {
      {"quarantined",
       [](RegistryPlugin& e, const std::string& d) {
         e.DurableState = "quarantined";
         e.Quarantine = RegistryQuarantine{d, "bad", "2026-01-01T00:00:00Z", "operator"};
       }},
      {"already disabled", [](RegistryPlugin& e, const std::string&) { e.DurableState = "installed-disabled"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    const std::string digest = p.installApproved(packageOf());
    p.edit([&](RegistryPlugin& e) { c.setup(e, digest); });
    const std::string before = p.registryText();
    auto rec = PluginDisable(p.host.get(), kID, digest, "");
    ASSERT_TRUE(rec.has_value()) << rec.error().Message();
    EXPECT_EQ(rec->DurableState, p.entry().DurableState);
    EXPECT_EQ(p.registryText(), before);
    EXPECT_TRUE(p.hooks->calls.empty());

    // A stale digest is refused first, quarantined or not.
    ExpectIssue(PluginDisable(p.host.get(), kID, kOtherDigest, ""), "plugin.digest_stale",
                "disable digest is not the active content digest");
    EXPECT_EQ(p.registryText(), before);
  }
}

TEST(Disable, Refusals) {
  Project p;
  const std::string digest = p.installApproved(packageOf());
  const std::string before = p.registryText();
  ExpectIssue(PluginDisable(p.host.get(), kID, "", ""), "plugin.digest_stale",
              "disable digest is not the active content digest");
  ExpectIssue(PluginDisable(p.host.get(), "demo.none", digest, ""), "plugin.not_found", "unknown plugin demo.none");
  ExpectIssue(PluginDisable(p.host.get(), kID, digest, std::string(257, 'x')), "plugin.precondition_failed",
              "updated_by is longer than 256 characters");
  ExpectIssue(PluginDisable(nullptr, kID, digest, ""), "plugin.not_found", "plugins not loaded");
  EXPECT_EQ(p.registryText(), before);
}

TEST(GrantsForRelease, PrefersTheReleaseThenTheEntryNamingIt) {
  RegistryPlugin e;
  e.Releases.push_back(RegistryRelease{.ContentDigest = "sha256:a"});
  e.Releases.push_back(RegistryRelease{.ContentDigest = "sha256:b"});
  e.Releases[0].Grants = RegistryGrants{"sha256:a", "", {RegistryGrant{"files.read", {}}}};
  e.Grants = RegistryGrants{"sha256:b", "", {RegistryGrant{"files.write", {}}, RegistryGrant{"net.fetch", {}}}};
  auto caps = [](const std::vector<plugincontract::manifest::GrantEntry>& g) {
    std::vector<std::string> out;
    for (const auto& x : g) out.push_back(x.Capability);
    return out;
  };
  EXPECT_EQ(caps(grantsForRelease("sha256:a", e)), std::vector<std::string>{"files.read"});
  EXPECT_EQ(caps(grantsForRelease("sha256:b", e)), (std::vector<std::string>{"files.write", "net.fetch"}));
  EXPECT_TRUE(grantsForRelease("sha256:c", e).empty());
}

}  // namespace
}  // namespace zar::plugins::lifecycle_enable_test
