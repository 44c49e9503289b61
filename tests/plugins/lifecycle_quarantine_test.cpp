// Quarantine, removal and state purge over a real host: what each writes, what it
// stops beside the host (through recorded hooks), which stored files it deletes, and
// its refusals, each leaving the registry file as it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/plugin_package.h"
#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "files/index/store.h"
#include "host_fixtures.h"
#include "lifecycle_fixture.h"
#include "plugins/host/hooks.h"
#include "plugins/host/host.h"
#include "plugins/host/paths.h"
#include "plugins/host/registry.h"
#include "plugins/lifecycle/grants.h"
#include "plugins/lifecycle/install.h"
#include "plugins/lifecycle/withdraw.h"

namespace zar::plugins::lifecycle_quarantine_test {
namespace {

using lifecycle_fixture::ExpectCode;
using lifecycle_fixture::ExpectIssue;
using zar::testing::ReadFile;
using zar::testing::TempDir;

constexpr std::string_view kReasonRule = "quarantine reason must be 1\u2013128 characters matching [a-z][a-z0-9._-]*";

// The calls the operations make beside the host, in order.
struct RecordingHooks : LifecycleHooks {
  std::vector<std::string> calls;
  std::vector<std::string> search_paths{"notes/a.txt"};
  bool refresh_fails = false;

  void OnServiceSchedulerPluginDisabled(const base::Context&, std::string_view id, std::string_view reason) override {
    calls.push_back("services-disabled " + std::string(id) + " " + std::string(reason));
  }
  Status CancelPluginJobsForPlugin(std::string_view id) override {
    calls.push_back("jobs-cancelled " + std::string(id));
    return {};
  }
  void EnqueueProjectEvent(const base::Context&, const ProjectEvent& e) override { calls.push_back("event " + e.Class); }
  Result<std::vector<std::string>> pluginSearchPaths(std::string_view id, std::string_view digest) override {
    calls.push_back("search-paths " + std::string(id) + " " + std::string(digest.substr(0, 12)));
    return search_paths;
  }
  Status refreshSearchPaths(const base::Context&, const std::vector<std::string>& paths) override {
    calls.push_back("refresh " + base::JoinStrings(paths, ","));
    if (refresh_fails) return Fail(Error("search index unavailable"));
    return {};
  }
};

// A project whose registry holds demo.package with the given releases (oldest first,
// the last one active, granted "plugin.log"), each stored under its installed name.
struct Project {
  TempDir dir;
  std::shared_ptr<Host> host;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::vector<hosttest::StoredPackage> packages;
  std::vector<std::string> names;  // the stored file of each release

  explicit Project(std::vector<std::string> versions = {"1.0.0"}, std::string state = "installed-disabled") {
    RegistryFile reg = EmptyRegistry();
    RegistryPlugin entry;
    entry.ID = "demo.package";
    for (const std::string& v : versions) {
      packages.push_back(hosttest::MakePackage("demo.package", "Package", v));
      const auto& pkg = packages.back();
      names.push_back(storedArchiveName("demo.package", v, pkg.ContentDigest, pkg.ArchiveDigest, 16));
      entry.Releases.push_back(hosttest::Install(dir, "demo.package", pkg, v).Releases[0]);
    }
    entry.ActiveContentDigest = active();
    entry.DurableState = state;
    if (state != "installed-disabled") entry.Approval = RegistryApproval{active(), "2026-12-17T09:00:00Z", "bob", ""};
    entry.Grants = RegistryGrants{active(), "", {{"plugin.log", {}}}};
    rememberReleaseAuthority(entry);
    reg.Plugins.push_back(entry);
    Status saved = saveRegistry(dir.Path(), reg);
    EXPECT_TRUE(saved.has_value()) << saved.error().Message();
    auto loaded = Host::Load(dir.Path());
    EXPECT_TRUE(loaded.has_value()) << loaded.error().Message();
    host = *loaded;
    host->SetLifecycleHooks(hooks);
  }
  std::string active() const { return packages.back().ContentDigest; }
  std::string digest(size_t i) const { return packages[i].ContentDigest; }
  std::string registryText() const { return ReadFile(RegistryPath(dir.Path())); }
  RegistryFile registry() const {
    auto reg = loadRegistry(dir.Path());
    EXPECT_TRUE(reg.has_value()) << reg.error().Message();
    return reg ? *reg : RegistryFile{};
  }
  RegistryPlugin entry() const {
    RegistryFile reg = registry();
    return reg.Plugins.empty() ? RegistryPlugin{} : reg.Plugins[0];
  }
  std::vector<std::string> stored() const {
    auto listed = base::ReadDirNames(Dir(dir.Path()));
    return listed ? *listed : std::vector<std::string>{};
  }
  // Rewrites the registry file through f, as another writer would.
  template <class F>
  void edit(F f) {
    RegistryFile reg = registry();
    f(reg.Plugins[0]);
    reg.ETag = nextETag(reg.ETag);
    Status saved = saveRegistry(dir.Path(), reg);
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  }
  Result<Record> quarantine(std::string_view reason = "malware.suspected", std::string_view actor = "carol") {
    return PluginQuarantineRelease(host.get(), "demo.package", active(), reason, actor);
  }
};

// ---- Quarantine ----

TEST(Quarantine, ReasonsAreShortCodesTrimmedFirst) {
  Project p;
  for (const std::string& ok : std::vector<std::string>{"a", "malware.suspected", "x-1_2.3", "  padded  ", std::string(128, 'q')}) {
    SCOPED_TRACE(ok);
    auto rec = p.quarantine(ok);
    ASSERT_TRUE(rec.has_value()) << rec.error().Message();
    EXPECT_EQ(p.entry().Quarantine->Reason, std::string(base::TrimSpace(ok)));
  }
  const std::string before = p.registryText();
  for (const std::string& bad : std::vector<std::string>{"Malware", "1abc", "", "   ", "bad reason", "caf\xc3\xa9", std::string(129, 'q')}) {
    SCOPED_TRACE(bad);
    ExpectIssue(p.quarantine(bad), "plugin.precondition_failed", kReasonRule);
  }
  EXPECT_EQ(p.registryText(), before);
}

TEST(Quarantine, WithdrawsTheApprovalAndStopsEverythingOfThePlugin) {
  Project p({"1.0.0"}, "approved");
  auto rec = p.quarantine("malware.suspected", "");
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(rec->DurableState, "quarantined");
  EXPECT_TRUE(rec->Quarantined);

  const RegistryFile reg = p.registry();
  const RegistryPlugin& e = reg.Plugins[0];
  EXPECT_EQ(e.DurableState, "quarantined");
  EXPECT_FALSE(e.Enabled);
  EXPECT_FALSE(e.Approval.has_value());
  EXPECT_FALSE(e.Releases[0].Approval.has_value());
  ASSERT_TRUE(e.Grants.has_value()) << "grants stay with the release";
  ASSERT_TRUE(e.Quarantine.has_value());
  EXPECT_EQ(e.Quarantine->ContentDigest, p.active());
  EXPECT_EQ(e.Quarantine->QuarantinedBy, "operator");
  EXPECT_EQ(e.Quarantine->QuarantinedAt, reg.UpdatedAt);
  const RegistryHistoryEntry& h = e.UpdateHistory.back();
  EXPECT_EQ(h.Event, "quarantined");
  EXPECT_EQ(h.Note, "malware.suspected");
  EXPECT_EQ(h.ToContentDigest, p.active());

  // Queued work of the release goes with it: services, then jobs, then the search
  // text its inspector rows fed.
  const std::vector<std::string> want{"search-paths demo.package " + p.active().substr(0, 12),
                                      "services-disabled demo.package plugin.quarantine",
                                      "jobs-cancelled demo.package", "refresh notes/a.txt"};
  EXPECT_EQ(p.hooks->calls, want);

  // A quarantined release cannot be approved or granted; quarantining again replaces
  // the record.
  ExpectIssue(PluginApprove(p.host.get(), "demo.package", p.active(), "", ""), "plugin.quarantined",
              "approve while quarantined");
  ExpectIssue(PluginSetGrants(p.host.get(), "demo.package", p.active(), "", {}), "plugin.quarantined",
              "grant while quarantined");
  ASSERT_TRUE(p.quarantine("second.look").has_value());
  EXPECT_EQ(p.entry().Quarantine->Reason, "second.look");
}

TEST(Quarantine, AFailureAfterTheSaveIsReportedWithTheQuarantineInPlace) {
  Project p({"1.0.0"}, "approved");
  p.hooks->refresh_fails = true;
  auto rec = p.quarantine();
  ASSERT_FALSE(rec.has_value());
  EXPECT_EQ(rec.error().Message(), "search index unavailable");
  EXPECT_EQ(p.entry().DurableState, "quarantined");
  // The host lock was taken back: the host answers the next call.
  auto listed = p.host->PluginGet("demo.package");
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_TRUE(listed->Quarantined);
}

TEST(Quarantine, RefusalsLeaveTheRegistryFileAsItWas) {
  Project p({"1.0.0", "1.1.0"});
  const std::string before = p.registryText();
  ExpectIssue(PluginQuarantineRelease(p.host.get(), "demo.package", p.digest(0), "bad", ""), "plugin.digest_stale",
              "quarantine digest is not the active content digest");
  ExpectIssue(PluginQuarantineRelease(p.host.get(), "demo.package", " ", "bad", ""), "plugin.digest_stale",
              "quarantine digest is not the active content digest");
  ExpectIssue(PluginQuarantineRelease(p.host.get(), "other.plugin", p.active(), "bad", ""), "plugin.not_found",
              "unknown plugin other.plugin");
  ExpectIssue(PluginQuarantineRelease(p.host.get(), "demo.package", p.active(), "bad", std::string(257, 'a')),
              "plugin.precondition_failed", "updated_by is longer than 256 characters");
  ExpectIssue(PluginQuarantineRelease(nullptr, "demo.package", p.active(), "bad", ""), "plugin.not_found",
              "plugins not loaded");
  EXPECT_EQ(p.registryText(), before);
  EXPECT_TRUE(p.hooks->calls.empty());

  p.edit([&](RegistryPlugin& e) { e.ActiveContentDigest = hosttest::FakeDigest('e'); });
  const std::string edited = p.registryText();
  ExpectIssue(PluginQuarantineRelease(p.host.get(), "demo.package", hosttest::FakeDigest('e'), "bad", ""),
              "plugin.release_not_found", "quarantine digest is not an installed release");
  EXPECT_EQ(p.registryText(), edited);
}

// ---- Removal ----

TEST(Remove, TheOnlyReleaseTakesTheEntryAndItsArchiveWithIt) {
  Project p;
  auto rec = PluginRemove(p.host.get(), "demo.package", "", "");
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(rec->ID, "demo.package");
  EXPECT_TRUE(rec->Kind.empty() && rec->ContentDigest.empty() && rec->DurableState.empty());
  EXPECT_TRUE(p.registry().Plugins.empty());
  EXPECT_TRUE(p.stored().empty());
  EXPECT_TRUE(p.host->PluginList().empty());
  EXPECT_EQ(p.hooks->calls.back(), "refresh notes/a.txt");
}

TEST(Remove, WithoutADigestTheQuarantinedActiveReleaseGoes) {
  Project p({"1.0.0", "1.1.0"});
  ASSERT_TRUE(p.quarantine().has_value());
  auto rec = PluginRemove(p.host.get(), "demo.package", "", "dave");
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(rec->DurableState, "installed-disabled");

  const RegistryPlugin e = p.entry();
  ASSERT_EQ(e.Releases.size(), 1u);
  EXPECT_EQ(e.Releases[0].ContentDigest, p.digest(0));
  EXPECT_TRUE(e.ActiveContentDigest.empty());
  EXPECT_EQ(e.DurableState, "installed-disabled");
  EXPECT_FALSE(e.Quarantine.has_value());
  EXPECT_FALSE(e.Grants.has_value()) << "the grants named the removed release";
  const RegistryHistoryEntry& h = e.UpdateHistory.back();
  EXPECT_EQ(h.Event, "removed");
  EXPECT_EQ(h.Actor, "dave");
  EXPECT_EQ(h.FromContentDigest, p.active());
  EXPECT_TRUE(h.ToContentDigest.empty());
  EXPECT_EQ(p.stored(), std::vector<std::string>{p.names[0]});

  // Nothing is active any more, so a removal must name its release.
  const std::string before = p.registryText();
  ExpectIssue(PluginRemove(p.host.get(), "demo.package", "", ""), "plugin.digest_stale",
              "remove requires a content digest");
  EXPECT_EQ(p.registryText(), before);
}

TEST(Remove, AStoredArchiveUnderTwoNamesLosesBoth) {
  Project p({"1.0.0", "1.1.0"});
  const std::string copy = base::Join(Dir(p.dir.Path()), "copy-by-hand.vizediraz");
  zar::testing::WriteFile(copy, p.packages[0].Zip);
  zar::testing::WriteFile(base::Join(Dir(p.dir.Path()), "notes.txt"), "not an archive");
  auto rec = PluginRemove(p.host.get(), "demo.package", p.digest(0), "");
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(p.stored(), (std::vector<std::string>{p.names[1], "notes.txt"}));
  EXPECT_EQ(p.entry().ActiveContentDigest, p.active()) << "an older release leaves the active one alone";
}

TEST(Remove, RefusesAnythingButADisabledOrQuarantinedRelease) {
  struct Case {
    const char* name;
    void (*edit)(RegistryPlugin&);
    std::string digest;
    const char* code;
    const char* detail;
  } cases[] = {
      {"approved, never enabled", [](RegistryPlugin& e) { e.DurableState = "approved"; }, "",
       "plugin.precondition_failed", "remove from approved"},
      {"enabled", [](RegistryPlugin& e) { e.DurableState = "enabled", e.Enabled = true; }, "",
       "plugin.precondition_failed", "remove while enabled"},
      {"flag enabled only", [](RegistryPlugin& e) { e.Enabled = true; }, "", "plugin.precondition_failed",
       "remove while enabled"},
      {"worker starting", [](RegistryPlugin& e) { e.RuntimeState = "starting"; }, "", "plugin.precondition_failed",
       "remove while enabled"},
      {"unknown release", [](RegistryPlugin&) {}, hosttest::FakeDigest('f'), "plugin.release_not_found",
       "remove digest is not an installed release"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    p.edit(c.edit);
    const std::string before = p.registryText();
    ExpectIssue(PluginRemove(p.host.get(), "demo.package", c.digest, ""), c.code, c.detail);
    EXPECT_EQ(p.registryText(), before);
    EXPECT_EQ(p.stored().size(), 1u);
  }
  Project p;
  ExpectIssue(PluginRemove(p.host.get(), "other.plugin", "", ""), "plugin.not_found", "unknown plugin other.plugin");
  ExpectIssue(PluginRemove(nullptr, "demo.package", "", ""), "plugin.not_found", "plugins not loaded");
}

TEST(Remove, DropsThePluginsInspectionRowsOfTheIndex) {
  Project p({"1.0.0", "1.1.0"});
  {
    ASSERT_TRUE(base::MkdirAll(base::Join(p.dir.Path(), ".zevarizov", "db")).has_value());
    auto store = files::Store::Open(FileIndexPath(p.dir.Path()));
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    for (const char* plugin : {"demo.package", "other.plugin"}) {
      files::PluginInspectorRecord row;
      row.PluginID = plugin;
      row.ContentDigest = p.active();
      row.InspectorID = "words";
      row.FilePath = "notes/a.txt";
      row.SearchText = "hello";
      row.Complete = true;
      ASSERT_TRUE((*store)->UpsertPluginInspector(row).has_value());
    }
  }
  ASSERT_TRUE(PluginRemove(p.host.get(), "demo.package", p.digest(0), "").has_value());
  auto store = files::Store::Open(FileIndexPath(p.dir.Path()));
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE((*store)->AllPluginInspector("demo.package", p.active(), "words")->empty())
      << "the purge acts on the whole plugin, not only the removed release";
  EXPECT_EQ((*store)->AllPluginInspector("other.plugin", p.active(), "words")->size(), 1u);
}

TEST(ArchivePaths, FindEveryCopyByItsBytesAndNothingElse) {
  Project p({"1.0.0", "1.1.0"});
  const RegistryPlugin e = p.entry();
  auto none = archivePathsFor(p.dir.Path(), hosttest::FakeDigest('9'), e);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  zar::testing::WriteFile(base::Join(Dir(p.dir.Path()), "a-copy"), p.packages[1].Zip);
  auto found = archivePathsFor(p.dir.Path(), p.active(), e);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(*found, (std::vector<std::string>{base::Join(Dir(p.dir.Path()), "a-copy"),
                                              base::Join(Dir(p.dir.Path()), p.names[1])}));
  TempDir empty;
  auto missing = archivePathsFor(empty.Path(), p.active(), e);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

// ---- State purge ----

TEST(PurgeState, DeletesTheStateFolderAndTheSchemaThatDescribedIt) {
  Project p({"1.0.0"}, "approved");
  p.edit([](RegistryPlugin& e) { e.StateSchema = RegistryStateSchema{"2.0.0", "1.0.0", "3.0.0"}; });
  p.dir.Write(".zevarizov/plugins/data/demo.package/keys/a.json", "{}");
  p.dir.Write(".zevarizov/plugins/data/other.plugin/keys/a.json", "{}");
  const RegistryFile before = p.registry();

  auto rec = PluginPurgeState(p.host.get(), "demo.package", true, "");
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(rec->DurableState, "approved");
  EXPECT_FALSE(base::Exists(PluginDataDir(p.dir.Path(), "demo.package")));
  EXPECT_TRUE(base::Exists(PluginDataDir(p.dir.Path(), "other.plugin")));

  const RegistryFile after = p.registry();
  EXPECT_EQ(after.ETag, nextETag(before.ETag));
  const RegistryPlugin& e = after.Plugins[0];
  EXPECT_FALSE(e.StateSchema.has_value());
  EXPECT_EQ(e.DurableState, "approved");
  EXPECT_TRUE(e.Approval.has_value() && e.Grants.has_value());
  EXPECT_EQ(e.UpdateHistory.size(), before.Plugins[0].UpdateHistory.size()) << "a purge writes no history";

  // A plugin without a state folder purges to the same end.
  ASSERT_TRUE(PluginPurgeState(p.host.get(), "demo.package", true, "").has_value());
}

TEST(PurgeState, RefusesBeforeDeletingAnything) {
  Project p;
  p.dir.Write(".zevarizov/plugins/data/demo.package/keys/a.json", "{}");
  const std::string before = p.registryText();
  ExpectIssue(PluginPurgeState(p.host.get(), "demo.package", false, ""), "plugin.precondition_failed",
              "purge-state requires confirmation");
  ExpectIssue(PluginPurgeState(p.host.get(), "other.plugin", true, ""), "plugin.not_found",
              "unknown plugin other.plugin");
  ExpectIssue(PluginPurgeState(p.host.get(), "demo.package", true, std::string(257, 'a')),
              "plugin.precondition_failed", "updated_by is longer than 256 characters");
  EXPECT_EQ(p.registryText(), before);
  EXPECT_TRUE(base::Exists(PluginDataDir(p.dir.Path(), "demo.package") + "/keys/a.json"));

  // An id that could name another folder is unknown before the registry is read: an
  // unreadable registry is never reached.
  zar::testing::WriteFile(RegistryPath(p.dir.Path()), "not json");
  for (const char* id : {"", "demo.package/keys", "demo\\package", "..", "demo..package", "../plugins"}) {
    SCOPED_TRACE(id);
    ExpectIssue(PluginPurgeState(p.host.get(), id, true, ""), "plugin.not_found", "unknown plugin " + std::string(id));
  }
  auto unreadable = PluginPurgeState(p.host.get(), "demo.package", true, "");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().Message().starts_with("plugins registry: ")) << unreadable.error().Message();
  EXPECT_TRUE(base::Exists(PluginDataDir(p.dir.Path(), "demo.package") + "/keys/a.json"));
}

}  // namespace
}  // namespace zar::plugins::lifecycle_quarantine_test
