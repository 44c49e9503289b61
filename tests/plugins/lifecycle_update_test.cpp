// Updates and rollbacks over a real host, with real `zar plugin-worker` children for the
// enabled releases: the registry entry each leaves, the authority the other releases
// keep, the repack acknowledgement, the private-state check, and the refusals, each
// leaving registry.json as it was and no stored archive behind.
#include "plugins/lifecycle/archive_commit.h"
#include "plugins/lifecycle/update.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "files/index/store.h"
#include "lifecycle_fixture.h"
#include "lifecycle_project.h"

namespace zar::plugins::lifecycle_update_test {
namespace {

using lifecycle_fixture::ExpectCode;
using lifecycle_fixture::ExpectIssue;
using lifecycle_project::kID;
using lifecycle_project::packageOf;
using lifecycle_project::Project;
using lifecycle_project::releaseOf;

constexpr std::string_view kRequestsLog = "\n[[requests]]\ncapability = \"plugin.log\"\n";

std::string stateTable(std::string_view body) {
  return "\n[[requests]]\ncapability = \"plugin.state\"\n[x.\"zar.state\"]\n" + std::string(body);
}

Result<Record> update(Project& p, const Stage& s, bool acknowledged = false, std::string_view actor = "") {
  return PluginUpdate(p.host.get(), kID, s.Token, s.ArchiveDigest, s.ContentDigest, actor, acknowledged);
}

void addInspectorRow(files::Store& store, std::string_view plugin, std::string_view digest) {
  files::PluginInspectorRecord r;
  r.PluginID = std::string(plugin);
  r.ContentDigest = std::string(digest);
  r.InspectorID = "meta";
  r.FilePath = "docs/a.txt";
  r.SearchText = "alpha";
  r.Complete = true;
  ASSERT_TRUE(store.UpsertPluginInspector(r));
}

bool hasInspectorRow(const std::string& root, std::string_view plugin, std::string_view digest) {
  auto store = files::Store::Open(FileIndexPath(root));
  EXPECT_TRUE(store.has_value());
  if (!store) return false;
  auto row = (*store)->GetPluginInspector(plugin, digest, "meta", "docs/a.txt");
  EXPECT_TRUE(row.has_value());
  return row && row->has_value();
}

TEST(Update, AnEnabledPluginEndsDisabledWithTheNewReleaseActive) {
  Project p;
  const std::string old = p.install(packageOf("1.0.0", kRequestsLog));
  p.approve(old);
  p.grantRequests(old);
  p.enable(old);
  ASSERT_EQ(p.running(old), 1);
  const RegistryPlugin before = p.entry();
  {
    auto store = files::Store::Open(FileIndexPath(p.dir.Path()));
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    addInspectorRow(**store, kID, old);
    addInspectorRow(**store, "demo.other", old);
    ASSERT_TRUE((*store)->Close());
  }
  p.hooks->calls.clear();

  const Stage s = p.stage(packageOf("2.0.0", kRequestsLog));
  auto rec = PluginUpdate(p.host.get(), std::string(" ") + std::string(kID), " " + s.Token + " ",
                          s.ArchiveDigest + " ", " " + s.ContentDigest, " ", false);
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(rec->ContentDigest, s.ContentDigest);
  EXPECT_EQ(rec->DurableState, "installed-disabled");
  EXPECT_FALSE(rec->Enabled);
  EXPECT_EQ(p.running(old), 0);
  EXPECT_EQ(p.running(s.ContentDigest), 0);
  EXPECT_FALSE(p.stageExists(s));
  EXPECT_EQ(p.storedArchives().size(), 2u);
  EXPECT_TRUE(p.hooks->calls.empty());  // an update enables nothing and emits nothing
  // Saved, the new archive is the registry's: nothing is left noted for the next open.
  EXPECT_TRUE(base::ReadDirNames(archiveCommitNotesDir(p.dir.Path())).value_or(std::vector<std::string>{}).empty());

  const RegistryFile reg = p.registry();
  const RegistryPlugin& e = reg.Plugins.at(0);
  EXPECT_EQ(e.ActiveContentDigest, s.ContentDigest);
  EXPECT_EQ(e.DurableState, "installed-disabled");
  EXPECT_FALSE(e.Enabled);
  EXPECT_EQ(e.RuntimeState, "");
  ASSERT_EQ(e.Releases.size(), 2u);
  // The entry's approval and grants stay as they were, still naming the old release,
  // which keeps its own copies for a rollback.
  ASSERT_TRUE(e.Approval && e.Grants);
  EXPECT_EQ(e.Approval->ContentDigest, old);
  EXPECT_EQ(e.Grants->ContentDigest, old);
  const RegistryRelease* prev = releaseOf(e, old);
  ASSERT_TRUE(prev && prev->Approval && prev->Grants);
  EXPECT_EQ(prev->Approval->ApprovedAt, before.Approval->ApprovedAt);
  EXPECT_EQ(prev->Grants->GrantDigest, before.Grants->GrantDigest);
  ASSERT_EQ(prev->Grants->Grants.size(), 1u);

  const RegistryRelease& added = e.Releases.back();
  EXPECT_EQ(added.ContentDigest, s.ContentDigest);
  EXPECT_EQ(added.Version, "2.0.0");
  EXPECT_EQ(added.ReleaseTrust, "unsigned");
  EXPECT_FALSE(added.Approval || added.Grants);
  ASSERT_EQ(added.Transports.size(), 1u);
  EXPECT_EQ(added.Transports[0].ArchiveDigest, s.ArchiveDigest);
  EXPECT_EQ(added.Transports[0].InstalledAt, reg.UpdatedAt);
  EXPECT_FALSE(added.Transports[0].VersionRepacked);
  const RegistryHistoryEntry& h = e.UpdateHistory.back();
  EXPECT_EQ(h.Event, "active_digest_changed");
  EXPECT_EQ(h.At, reg.UpdatedAt);
  EXPECT_EQ(h.Actor, "operator");
  EXPECT_EQ(h.FromContentDigest, old);
  EXPECT_EQ(h.ToContentDigest, s.ContentDigest);
  EXPECT_TRUE(h.Outcome.empty() && h.Note.empty());

  EXPECT_FALSE(hasInspectorRow(p.dir.Path(), kID, old));
  EXPECT_TRUE(hasInspectorRow(p.dir.Path(), "demo.other", old));

  // The new release runs only after its own approval, grants and enabling.
  p.approve(s.ContentDigest);
  p.grantRequests(s.ContentDigest);
  p.enable(s.ContentDigest);
  EXPECT_EQ(p.running(s.ContentDigest), 1);
}

TEST(Update, ASecondContentUnderOneVersionNeedsTheAcknowledgement) {
  Project p;
  p.install(packageOf("1.0.0"));
  const Stage s = p.stage(packageOf("1.0.0", "", "repacked"));
  const std::string before = p.registryText();
  const std::vector<std::string> archives = p.storedArchives();
  ExpectIssue(update(p, s), "plugin.version_repacked", "update requires version-repacked acknowledgement");
  EXPECT_EQ(p.registryText(), before);
  EXPECT_EQ(p.storedArchives(), archives);
  EXPECT_TRUE(p.stageExists(s));

  auto rec = update(p, s, true);
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  const RegistryPlugin e = p.entry();
  ASSERT_EQ(e.Releases.size(), 2u);
  EXPECT_TRUE(e.Releases[1].Transports.at(0).VersionRepacked);
  EXPECT_FALSE(e.Releases[0].Transports.at(0).VersionRepacked);
}

TEST(Update, AcceptedVersionsAndStateSchemas) {
  struct Case {
    const char* name;
    std::string installed_version, installed_extra;
    std::string staged_version, staged_extra;
    std::optional<RegistryStateSchema> want;
  };
  const std::vector<Case> cases = {
      {"an older version", "2.0.0", "", "1.0.0", "", std::nullopt},
      {"a reader range holding the stored writer", "1.0.0", stateTable("writer_version = \"2.0.0\"\n"), "1.1.0",
       stateTable("writer_version = \"3.0.0\"\nreader_min_version = \"2.0.0\"\n"),
       RegistryStateSchema{"3.0.0", "2.0.0", ""}},
      {"no state declared drops the schema", "1.0.0", stateTable("writer_version = \"2.0.0\"\n"), "1.1.0", "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    p.install(packageOf(c.installed_version, c.installed_extra));
    const Stage s = p.stage(packageOf(c.staged_version, c.staged_extra));
    auto rec = update(p, s, false, std::string(256, 'a'));
    ASSERT_TRUE(rec.has_value()) << rec.error().Message();
    EXPECT_EQ(rec->Version, c.staged_version);
    const RegistryPlugin e = p.entry();
    EXPECT_EQ(e.UpdateHistory.back().Actor, std::string(256, 'a'));
    ASSERT_EQ(e.StateSchema.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(e.StateSchema->WriterVersion, c.want->WriterVersion);
      EXPECT_EQ(e.StateSchema->ReaderMinVersion, c.want->ReaderMinVersion);
      EXPECT_EQ(e.StateSchema->ReaderMaxVersion, c.want->ReaderMaxVersion);
    }
  }
}

TEST(Update, RefusalsLeaveTheRegistryAndTheArchivesAsTheyWere) {
  struct Case {
    const char* name;
    std::string installed_extra, staged_version, staged_extra;
    std::function<void(RegistryFile&, const Stage&)> setup;  // on registry.json
    std::function<Result<Record>(Project&, const Stage&)> call;  // default: the plain update
    std::string code, detail;                                    // detail "" = any
  };
  const auto fakeRelease = [](std::string digest) {
    return RegistryRelease{std::move(digest), "0.0.1", "unsigned", {RegistryTransport{"sha256:" + std::string(64, 'd'), "2026-01-01T00:00:00Z"}}, {}, {}};
  };
  const std::vector<Case> cases = {
      {"digest of this plugin's release", "", "2.0.0", "",
       [&](RegistryFile& r, const Stage& s) { r.Plugins[0].Releases.push_back(fakeRelease(s.ContentDigest)); }, nullptr,
       "plugin.already_installed", "content digest already installed"},
      {"digest of another plugin's release", "", "2.0.0", "",
       [&](RegistryFile& r, const Stage& s) {
         RegistryPlugin other = r.Plugins[0];
         other.ID = "demo.other";
         other.Releases = {fakeRelease(s.ContentDigest)};
         other.ActiveContentDigest = s.ContentDigest;
         r.Plugins.push_back(other);
       },
       nullptr, "plugin.already_installed", "content digest already installed"},
      {"stored writer below the new reader_min", stateTable("writer_version = \"2.0.0\"\n"), "2.0.0",
       stateTable("writer_version = \"3.0.0\"\nreader_min_version = \"2.1.0\"\n"), nullptr, nullptr,
       "plugin.state_incompatible", "incompatible private-state schema"},
      {"stored writer above the new reader_max", stateTable("writer_version = \"2.0.0\"\n"), "2.0.0",
       stateTable("writer_version = \"1.5.0\"\nreader_max_version = \"1.9.0\"\n"), nullptr, nullptr,
       "plugin.state_incompatible", "incompatible private-state schema"},
      {"quarantined", "", "2.0.0", "",
       [](RegistryFile& r, const Stage&) {
         RegistryPlugin& e = r.Plugins[0];
         e.DurableState = "quarantined";
         e.Quarantine = RegistryQuarantine{e.ActiveContentDigest, "bad", "2026-01-01T00:00:00Z", "operator"};
       },
       nullptr, "plugin.quarantined", "update while quarantined"},
      {"a 33rd release", "", "2.0.0", "",
       [&](RegistryFile& r, const Stage&) {
         for (int i = 0; r.Plugins[0].Releases.size() < 32; ++i) {
           r.Plugins[0].Releases.push_back(
               fakeRelease("sha256:" + std::string(62, 'b') + (i < 10 ? "0" : "") + std::to_string(i)));
         }
       },
       nullptr, "plugin.limit_exceeded",
       "plugin demo.package already holds 32 releases, the most it may hold; remove an old release with: "
       "zar plugin remove demo.package --digest sha256:" + std::string(62, 'b') + "00 --confirm"},
      {"digests swapped", "", "2.0.0", "", nullptr,
       [](Project& p, const Stage& s) {
         return PluginUpdate(p.host.get(), kID, s.Token, s.ContentDigest, s.ArchiveDigest, "", false);
       },
       "plugin.digest_stale", "stage digest does not match update request"},
      {"another plugin id", "", "2.0.0", "", nullptr,
       [](Project& p, const Stage& s) {
         return PluginUpdate(p.host.get(), "demo.other", s.Token, s.ArchiveDigest, s.ContentDigest, "", false);
       },
       "plugin.precondition_failed", "staged package id does not match update target"},
      {"an empty id", "", "2.0.0", "", nullptr,
       [](Project& p, const Stage& s) {
         return PluginUpdate(p.host.get(), "  ", s.Token, s.ArchiveDigest, s.ContentDigest, "", false);
       },
       "plugin.precondition_failed", "staged package id does not match update target"},
      {"an actor of 257 bytes, before the stage is read", "", "2.0.0", "", nullptr,
       [](Project& p, const Stage&) {
         return PluginUpdate(p.host.get(), kID, "stg-none", "", "", std::string(257, 'a'), false);
       },
       "plugin.precondition_failed", "updated_by is longer than 256 characters"},
      {"an unknown stage", "", "2.0.0", "", nullptr,
       [](Project& p, const Stage&) { return PluginUpdate(p.host.get(), kID, "stg-none", "", "", "", false); },
       "plugin.stage_not_found", ""},
      {"a staged archive changed since staging", "", "2.0.0", "", nullptr,
       [](Project& p, const Stage& s) {
         const std::string path = stageFolder(p.dir.Path(), s.Token) + "/archive.vizediraz";
         std::string bytes = zar::testing::ReadFile(path);
         bytes[bytes.size() / 2] ^= 1;  // inside a member other than the manifest
         EXPECT_TRUE(base::WriteFileAtomic(path, bytes));
         return update(p, s);
       },
       "plugin.digest_stale", "staged archive digest changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    p.install(packageOf("1.0.0", c.installed_extra));
    const Stage s = p.stage(packageOf(c.staged_version, c.staged_extra));
    if (c.setup) p.edit([&](RegistryFile& r) { c.setup(r, s); });
    const std::string before = p.registryText();
    const std::vector<std::string> archives = p.storedArchives();
    auto got = c.call ? c.call(p, s) : update(p, s);
    if (c.code.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Message().starts_with("plugins registry: ")) << got.error().Message();
    } else if (c.detail.empty()) {
      ExpectCode(got, c.code);
    } else {
      ExpectIssue(got, c.code, c.detail);
    }
    EXPECT_EQ(p.registryText(), before);
    EXPECT_EQ(p.storedArchives(), archives);
    EXPECT_TRUE(p.stageExists(s));
    EXPECT_TRUE(base::ReadDirNames(archiveCommitNotesDir(p.dir.Path())).value_or(std::vector<std::string>{}).empty());
  }
  Project p;
  const Stage s = p.stage(packageOf());
  ExpectIssue(update(p, s), "plugin.not_found", "unknown plugin demo.package");
  ExpectIssue(PluginUpdate(nullptr, kID, s.Token, "", "", "", false), "plugin.not_found", "plugins not loaded");
}

// Three releases: 1.0.0 approved with its grants and enabled once, then 2.0.0, which
// gets its own approval and grants and runs.
struct History {
  Project p;
  std::string v1, v2;
  RegistryPlugin before;  // after v1 was approved and granted

  History() {
    v1 = p.install(packageOf("1.0.0", kRequestsLog));
    p.approve(v1);
    p.grantRequests(v1);
    before = p.entry();
    p.enable(v1);
    const Stage s = p.stage(packageOf("2.0.0", kRequestsLog));
    EXPECT_TRUE(update(p, s).has_value());
    v2 = s.ContentDigest;
    p.approve(v2);
    p.grantRequests(v2);
    p.enable(v2);
  }
};

TEST(Rollback, RestoresTheTargetsApprovalAndGrantsAndStopsTheRuntime) {
  History h;
  Project& p = h.p;
  ASSERT_EQ(p.running(h.v2), 1);
  const RegistryPlugin v2_entry = p.entry();
  p.hooks->calls.clear();

  auto rec = PluginRollback(p.host.get(), std::string(kID) + " ", " " + h.v1, "alice");
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(rec->ContentDigest, h.v1);
  EXPECT_EQ(rec->DurableState, "approved");
  EXPECT_FALSE(rec->Enabled);
  EXPECT_EQ(p.running(h.v2), 0);
  EXPECT_EQ(p.running(h.v1), 0);
  EXPECT_TRUE(p.hooks->calls.empty());

  const RegistryFile reg = p.registry();
  const RegistryPlugin& e = reg.Plugins.at(0);
  EXPECT_EQ(e.ActiveContentDigest, h.v1);
  EXPECT_EQ(e.DurableState, "approved");
  EXPECT_FALSE(e.Enabled);
  EXPECT_EQ(e.RuntimeState, "");
  EXPECT_EQ(e.Releases.size(), 2u);
  ASSERT_TRUE(e.Approval && e.Grants);
  EXPECT_EQ(e.Approval->ContentDigest, h.v1);
  EXPECT_EQ(e.Approval->ApprovedAt, h.before.Approval->ApprovedAt);
  EXPECT_EQ(e.Grants->ContentDigest, h.v1);
  EXPECT_EQ(e.Grants->GrantDigest, h.before.Grants->GrantDigest);
  // The release left keeps what it had been given.
  const RegistryRelease* left = releaseOf(e, h.v2);
  ASSERT_TRUE(left && left->Approval && left->Grants);
  EXPECT_EQ(left->Approval->ApprovedAt, v2_entry.Approval->ApprovedAt);
  EXPECT_EQ(left->Grants->GrantDigest, v2_entry.Grants->GrantDigest);
  const RegistryHistoryEntry& last = e.UpdateHistory.back();
  EXPECT_EQ(last.Event, "rollback");
  EXPECT_EQ(last.Actor, "alice");
  EXPECT_EQ(last.At, reg.UpdatedAt);
  EXPECT_EQ(last.FromContentDigest, h.v2);
  EXPECT_EQ(last.ToContentDigest, h.v1);

  // The restored authority already names the active release: it enables at once.
  p.enable(h.v1);
  EXPECT_EQ(p.running(h.v1), 1);
}

TEST(Rollback, RefusalsLeaveTheRegistryAsItWas) {
  struct Case {
    const char* name;
    std::string extra;  // manifest lines of both releases
    bool approve_v1;
    std::function<void(RegistryPlugin&)> setup;
    std::function<std::string(const std::string& v1, const std::string& v2)> target;
    std::string code, detail;
  };
  const auto v1 = [](const std::string& a, const std::string&) { return a; };
  const std::vector<Case> cases = {
      {"the active digest", "", true, nullptr, [](const std::string&, const std::string& b) { return b; },
       "plugin.precondition_failed", "rollback target is already the active digest"},
      {"a release never approved", "", false, nullptr, v1, "plugin.precondition_failed",
       "rollback without approval on target"},
      {"grants lacking a requested capability", std::string(kRequestsLog), true, nullptr, v1,
       "plugin.capability_denied", "missing grant for \"plugin.log\""},
      {"a digest that is no release", "", true, nullptr,
       [](const std::string&, const std::string&) { return "sha256:" + std::string(64, 'c'); },
       "plugin.release_not_found", "rollback digest is not an installed release"},
      {"no digest", "", true, nullptr, [](const std::string&, const std::string&) { return std::string(" "); },
       "plugin.digest_stale", "rollback requires a target content digest"},
      {"quarantined", "", true,
       [](RegistryPlugin& e) {
         e.DurableState = "quarantined";
         e.Quarantine = RegistryQuarantine{e.ActiveContentDigest, "bad", "2026-01-01T00:00:00Z", "operator"};
       },
       v1, "plugin.quarantined", "rollback while quarantined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    const std::string a = p.install(packageOf("1.0.0", c.extra));
    if (c.approve_v1) p.approve(a);
    const Stage s = p.stage(packageOf("2.0.0", c.extra));
    ASSERT_TRUE(update(p, s).has_value());
    if (c.setup) p.edit([&](RegistryFile& r) { c.setup(r.Plugins[0]); });
    const std::string before = p.registryText();
    ExpectIssue(PluginRollback(p.host.get(), kID, c.target(a, s.ContentDigest), ""), c.code, c.detail);
    EXPECT_EQ(p.registryText(), before);
  }
  Project p;
  ExpectIssue(PluginRollback(p.host.get(), kID, "sha256:x", std::string(257, 'a')), "plugin.precondition_failed",
              "updated_by is longer than 256 characters");
  ExpectIssue(PluginRollback(p.host.get(), kID, "sha256:x", ""), "plugin.not_found", "unknown plugin demo.package");
  ExpectIssue(PluginRollback(nullptr, kID, "sha256:x", ""), "plugin.not_found", "plugins not loaded");
}

}  // namespace
}  // namespace zar::plugins::lifecycle_update_test
