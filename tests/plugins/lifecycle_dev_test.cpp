// Development releases over a real host with real `zar plugin-worker` children: the
// first install, the unchanged and the changed package, the grants equal to the
// requests, the quarantine that stays, the re-verification before a release is enabled,
// and the refusals, each leaving registry.json and the stored archives as they were.
#include "plugins/lifecycle/dev.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "lifecycle_fixture.h"
#include "lifecycle_project.h"
#include "plugins/lifecycle/withdraw.h"

namespace zar::plugins::lifecycle_dev_test {
namespace {

using lifecycle_fixture::ExpectCode;
using lifecycle_fixture::ExpectIssue;
using lifecycle_project::kID;
using lifecycle_project::packageOf;
using lifecycle_project::Project;
using lifecycle_project::releaseOf;
using lifecycle_project::ScopedEnv;

constexpr std::string_view kRequests = R"(
[[requests]]
capability = "plugin.log"

[[requests]]
capability = "project.metadata.read"
scope = { max_bytes = 3 }
)";

// A scope the manifest admits for the bridge but no grants document can carry.
constexpr std::string_view kBridgeRequest = R"(
[[requests]]
capability = "browser.bridge"
scope = { operations = ["file.open"] }
)";

Result<Record> dev(Project& p, const Stage& s, std::string_view actor = "") {
  return PluginDev(p.host.get(), s.Token, s.ArchiveDigest, s.ContentDigest, actor);
}

std::vector<std::string> events(const RegistryPlugin& e) {
  std::vector<std::string> out;
  for (const RegistryHistoryEntry& h : e.UpdateHistory) out.push_back(h.Event);
  return out;
}

TEST(Dev, AFirstRunInstallsApprovesGrantsAndEnablesWithOneWorker) {
  Project p;
  const Stage s = p.stage(packageOf("1.0.0", kRequests));
  auto rec = PluginDev(p.host.get(), " " + s.Token, s.ArchiveDigest + " ", s.ContentDigest, "  ");
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(rec->DurableState, "enabled");
  EXPECT_TRUE(rec->Enabled);
  EXPECT_EQ(p.running(s.ContentDigest), 1);
  EXPECT_FALSE(p.stageExists(s));  // the install consumed it
  EXPECT_EQ(p.hooks->calls, (std::vector<std::string>{"services on demo.package", "event plugin.enabled"}));

  const RegistryFile reg = p.registry();
  const RegistryPlugin& e = reg.Plugins.at(0);
  EXPECT_EQ(e.DurableState, "enabled");
  EXPECT_TRUE(e.Enabled);
  ASSERT_TRUE(e.Approval);
  EXPECT_EQ(e.Approval->ContentDigest, s.ContentDigest);
  EXPECT_EQ(e.Approval->ApprovedBy, "local-dev");
  EXPECT_EQ(e.Approval->Note, "local dev");
  EXPECT_EQ(e.Approval->ApprovedAt, reg.UpdatedAt);
  ASSERT_TRUE(e.Grants);
  EXPECT_EQ(e.Grants->ContentDigest, s.ContentDigest);
  ASSERT_EQ(e.Grants->Grants.size(), 2u);
  EXPECT_EQ(e.Grants->Grants[0].Capability, "plugin.log");
  EXPECT_TRUE(e.Grants->Grants[0].Scope.empty());
  EXPECT_EQ(e.Grants->Grants[1].Capability, "project.metadata.read");
  EXPECT_EQ(e.Grants->Grants[1].Scope.at("max_bytes"), json::Value(3));
  std::vector<Grant> requested;
  for (const RegistryGrant& g : e.Grants->Grants) requested.push_back({g.Capability, g.Scope});
  auto digest = computeGrantDigest(grantsDocument(kID, s.ContentDigest, requested));
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(e.Grants->GrantDigest, *digest);
  ASSERT_TRUE(e.DevProfile);
  EXPECT_TRUE(e.DevProfile->LoopbackOnly);
  EXPECT_EQ(e.DevProfile->InstalledAt, reg.UpdatedAt);
  EXPECT_EQ(e.DevProfile->UpdatedAt, reg.UpdatedAt);
  EXPECT_EQ(events(e), (std::vector<std::string>{"installed", "approved", "grants_updated", "enabled"}));
  for (size_t i = 1; i < e.UpdateHistory.size(); ++i) {
    EXPECT_EQ(e.UpdateHistory[i].Actor, "local-dev");
    EXPECT_EQ(e.UpdateHistory[i].ToContentDigest, s.ContentDigest);
  }
  const RegistryRelease* r = releaseOf(e, s.ContentDigest);
  ASSERT_TRUE(r && r->Approval && r->Grants);
  EXPECT_EQ(r->Approval->Note, "local dev");
}

TEST(Dev, AnUnchangedPackageMovesOnlyTheProfileAndTheEtag) {
  Project p;
  ASSERT_TRUE(dev(p, p.stage(packageOf("1.0.0", kRequests))).has_value());
  RegistryFile before = p.registry();
  p.hooks->calls.clear();

  const Stage again = p.stage(packageOf("1.0.0", kRequests));
  auto rec = dev(p, again, "bob");
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_TRUE(rec->Enabled);
  EXPECT_EQ(p.running(again.ContentDigest), 1);
  EXPECT_TRUE(p.hooks->calls.empty());  // nothing restarted
  EXPECT_TRUE(p.stageExists(again));    // not consumed on this path

  RegistryFile after = p.registry();
  EXPECT_EQ(after.ETag, nextETag(before.ETag));
  EXPECT_EQ(after.Plugins.at(0).DevProfile->UpdatedAt, after.UpdatedAt);
  EXPECT_EQ(after.Plugins.at(0).DevProfile->InstalledAt, before.Plugins.at(0).DevProfile->InstalledAt);
  after.ETag = before.ETag;
  after.UpdatedAt = before.UpdatedAt;
  after.Plugins[0].DevProfile->UpdatedAt = before.Plugins[0].DevProfile->UpdatedAt;
  // The runtime writes its state on its own schedule; it is not the operation's.
  after.Plugins[0].RuntimeState = before.Plugins[0].RuntimeState;
  EXPECT_EQ(*json::Encode(after), *json::Encode(before));
}

TEST(Dev, AChangedPackageBecomesTheRunningRelease) {
  Project p;
  const Stage first = p.stage(packageOf("1.0.0", kRequests));
  ASSERT_TRUE(dev(p, first).has_value());
  const RegistryPlugin before = p.entry();
  p.hooks->calls.clear();
  p.hooks->events.clear();

  // The same version with other content: a repack, recorded and never refused.
  const Stage changed = p.stage(packageOf("1.0.0", kRequests, "edited"));
  auto rec = dev(p, changed);
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(rec->ContentDigest, changed.ContentDigest);
  EXPECT_TRUE(rec->Enabled);
  EXPECT_EQ(p.running(first.ContentDigest), 0);
  EXPECT_EQ(p.running(changed.ContentDigest), 1);
  EXPECT_FALSE(p.stageExists(changed));
  EXPECT_EQ(p.hooks->calls, (std::vector<std::string>{"services on demo.package", "event plugin.enabled"}));
  EXPECT_EQ(p.hooks->events.at(0).Payload->at("content_digest"), json::Value(changed.ContentDigest));

  const RegistryFile reg = p.registry();
  const RegistryPlugin& e = reg.Plugins.at(0);
  EXPECT_EQ(e.ActiveContentDigest, changed.ContentDigest);
  EXPECT_EQ(e.DurableState, "enabled");
  ASSERT_EQ(e.Releases.size(), 2u);
  EXPECT_TRUE(e.Releases[1].Transports.at(0).VersionRepacked);
  const RegistryHistoryEntry& h = e.UpdateHistory.back();
  EXPECT_EQ(h.Event, "dev_active_digest_changed");
  EXPECT_EQ(h.Actor, "local-dev");
  EXPECT_EQ(h.FromContentDigest, first.ContentDigest);
  EXPECT_EQ(h.ToContentDigest, changed.ContentDigest);
  EXPECT_EQ(h.At, reg.UpdatedAt);
  ASSERT_TRUE(e.Approval && e.Grants);
  EXPECT_EQ(e.Approval->ContentDigest, changed.ContentDigest);
  EXPECT_EQ(e.Approval->Note, "local dev");
  EXPECT_EQ(e.Grants->ContentDigest, changed.ContentDigest);
  const RegistryRelease* old = releaseOf(e, first.ContentDigest);
  ASSERT_TRUE(old && old->Approval && old->Grants);
  EXPECT_EQ(old->Approval->ApprovedAt, before.Approval->ApprovedAt);
  EXPECT_EQ(old->Grants->GrantDigest, before.Grants->GrantDigest);
  const RegistryRelease* added = releaseOf(e, changed.ContentDigest);
  ASSERT_TRUE(added && added->Approval && added->Grants);
  EXPECT_EQ(e.DevProfile->InstalledAt, before.DevProfile->InstalledAt);
  EXPECT_EQ(e.DevProfile->UpdatedAt, reg.UpdatedAt);

  // The first package again is an older, inactive release.
  const Stage older = p.stage(packageOf("1.0.0", kRequests));
  const std::string text = p.registryText();
  ExpectIssue(dev(p, older), "plugin.already_installed", "content digest already installed");
  EXPECT_EQ(p.registryText(), text);
}

TEST(Dev, RequestsNoGrantsDocumentCanHoldLeaveNothingBehind) {
  for (bool known : {false, true}) {
    SCOPED_TRACE(known ? "development update" : "new plugin");
    Project p;
    if (known) {
      ASSERT_TRUE(dev(p, p.stage(packageOf("1.0.0"))).has_value());
    }
    const Stage s = p.stage(packageOf("2.0.0", kBridgeRequest));
    const std::string before = p.registryText();
    const std::vector<std::string> archives = p.storedArchives();
    ExpectCode(dev(p, s), "plugin.grant_invalid");
    EXPECT_EQ(p.registryText(), before);
    EXPECT_EQ(p.storedArchives(), archives);
    EXPECT_TRUE(p.stageExists(s));
  }
}

TEST(Dev, NeverLiftsAQuarantine) {
  Project p;
  const Stage first = p.stage(packageOf("1.0.0"));
  ASSERT_TRUE(dev(p, first).has_value());
  ASSERT_TRUE(PluginQuarantineRelease(p.host.get(), kID, first.ContentDigest, "bad", "").has_value());
  p.hooks->calls.clear();
  const std::string before = p.registryText();
  const std::vector<std::string> archives = p.storedArchives();

  ExpectIssue(dev(p, p.stage(packageOf("1.0.0"))), "plugin.quarantined", "enable while quarantined");
  ExpectIssue(dev(p, p.stage(packageOf("1.1.0"))), "plugin.quarantined", "dev update while quarantined");
  EXPECT_EQ(p.registryText(), before);
  EXPECT_EQ(p.storedArchives(), archives);
  EXPECT_EQ(p.running(first.ContentDigest), 0);
  EXPECT_TRUE(p.hooks->calls.empty());
}

TEST(Dev, TheStoredArchiveIsCheckedBeforeItIsEnabled) {
  Project p;
  const std::string real = p.install(packageOf("1.0.0"));
  // The registry names a release whose stored bytes carry another inventory.
  const std::string claimed = "sha256:" + std::string(64, 'e');
  p.edit([&](RegistryFile& r) {
    RegistryPlugin& e = r.Plugins.at(0);
    e.ActiveContentDigest = claimed;
    e.Releases.at(0).ContentDigest = claimed;
    e.UpdateHistory.back().ToContentDigest = claimed;
  });
  const std::string before = p.registryText();
  base::MutexLock lock(p.host->Mutex());
  auto loaded = loadRegistry(p.dir.Path());
  ASSERT_TRUE(loaded.has_value());
  p.host->AdoptRegistryLocked(*loaded);
  ExpectIssue(finalizeDevRelease(*p.host, lock, kID, claimed, "local-dev"), "plugin.digest_stale",
              "installed inventory digest does not match request");
  lock.unlock();
  EXPECT_EQ(p.registryText(), before);
  EXPECT_EQ(p.running(claimed), 0);
  EXPECT_EQ(p.running(real), 0);
}

TEST(Dev, AWorkerThatCannotStartFailsTheCallAfterTheEnablingWrite) {
  Project p;
  ScopedEnv broken("ZAR_WORKER_EXE", "/bin/true");
  const Stage s = p.stage(packageOf("1.0.0"));
  EXPECT_FALSE(dev(p, s).has_value());
  const RegistryPlugin e = p.entry();
  EXPECT_EQ(e.DurableState, "enabled");
  EXPECT_TRUE(e.Enabled);
  EXPECT_EQ(p.running(s.ContentDigest), 0);
  // Services and the event are handed on all the same.
  EXPECT_EQ(p.hooks->calls, (std::vector<std::string>{"services on demo.package", "event plugin.enabled"}));
}

TEST(Dev, RefusalsBeforeAnyWrite) {
  Project p;
  ASSERT_TRUE(dev(p, p.stage(packageOf("1.0.0"))).has_value());
  const Stage s = p.stage(packageOf("2.0.0"));
  const std::string before = p.registryText();
  ExpectIssue(PluginDev(p.host.get(), s.Token, s.ContentDigest, s.ArchiveDigest, ""), "plugin.digest_stale",
              "stage digest does not match dev request");
  ExpectIssue(PluginDevUpdate(p.host.get(), kID, s.Token, s.ContentDigest, s.ArchiveDigest, ""),
              "plugin.digest_stale", "stage digest does not match dev update request");
  ExpectIssue(PluginDevUpdate(p.host.get(), "demo.other", s.Token, s.ArchiveDigest, s.ContentDigest, ""),
              "plugin.precondition_failed", "staged package id does not match dev update target");
  ExpectCode(PluginDev(p.host.get(), "stg-none", "", "", ""), "plugin.stage_not_found");
  ExpectIssue(PluginDev(nullptr, s.Token, s.ArchiveDigest, s.ContentDigest, ""), "plugin.not_found",
              "plugins not loaded");
  ExpectIssue(PluginDevUpdate(nullptr, kID, s.Token, s.ArchiveDigest, s.ContentDigest, ""), "plugin.not_found",
              "plugins not loaded");
  EXPECT_EQ(p.registryText(), before);
  EXPECT_TRUE(p.stageExists(s));
}

}  // namespace
}  // namespace zar::plugins::lifecycle_dev_test
