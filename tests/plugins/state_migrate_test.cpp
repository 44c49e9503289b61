// State schema migration of an installed, enabled plugin whose release carries the
// migrate guest: the checks before anything runs, the guest's committed transaction,
// the outcomes that must leave every record and the registry as they were, the version
// comparison of the migration, and the commit journal a purge takes with the state.
#include "plugins/state/migrate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fsutil.h"
#include "plugincontract/problem/problem.h"
#include "plugins/lifecycle/withdraw.h"
#include "plugins/state/commit_journal.h"
#include "plugins/state/records.h"
#include "plugins/state/transactions.h"
#include "lifecycle_fixture.h"
#include "lifecycle_project.h"
#include "runtime_fixture.h"

namespace zar::plugins::state {
namespace migrate_test {
namespace {

using lifecycle_project::kID;
using lifecycle_project::packageOf;
using lifecycle_project::Project;
using runtimetest::ExpectIssue;

// Installs, approves, grants and enables a release of the migrate guest whose
// x."zar.state" table is state.
std::string enableMigrating(Project& p, std::string_view state) {
  auto pkg = packageOf("1.0.0", "\n[[requests]]\ncapability = \"plugin.state\"\n[x.\"zar.state\"]\n" + std::string(state));
  pkg.Set("plugin.wasm", runtimetest::Guest("migrate"));
  std::string digest = p.install(pkg);
  p.approve(digest);
  p.grantRequests(digest);
  p.enable(digest);
  return digest;
}

void seed(Project& p, std::string_view key, std::string_view version) {
  auto rec = pluginStatePut(p.dir.Path(), kID, key, "text/plain", "", "value of " + std::string(key), version, 0);
  ASSERT_TRUE(rec) << rec.error().Message();
}

std::string dataFile(Project& p, std::string_view key) {
  return PluginDataDir(p.dir.Path(), kID) + "/" + std::string(key) + ".json";
}

std::string fileText(const std::string& path) { return base::ReadFileLimited(path, 1 << 20).value_or("<missing>"); }

// The record files and the registry's state schema, to show that nothing moved.
std::string stateOnDisk(Project& p) {
  std::string out;
  for (const std::string& name : base::ReadDirNames(PluginDataDir(p.dir.Path(), kID)).value_or(std::vector<std::string>{})) {
    out += name + "=" + fileText(PluginDataDir(p.dir.Path(), kID) + "/" + name) + "\n";
  }
  RegistryPlugin e = p.entry();
  out += "schema=" + (e.StateSchema ? e.StateSchema->WriterVersion + "/" + e.StateSchema->ReaderMinVersion : "none");
  return out;
}

Result<Record> migrate(Project& p, std::string_view id, std::string_view digest, std::string_view updated_by) {
  const MigrationParts parts{*p.host, *p.host};
  return PluginMigrateState(&parts, id, digest, updated_by);
}

constexpr std::string_view kTarget =
    "writer_version = \"2.0.0\"\nreader_min_version = \"1.0.0\"\nreader_max_version = \"2.0.0\"\n";

TEST(StateMigration, CommittedTransactionMovesEveryRecordToTheTarget) {
  Project p;
  std::string digest = enableMigrating(p, std::string(kTarget) + "migrate_entrypoint = \"migrate\"\n");
  ASSERT_FALSE(digest.empty());
  seed(p, "old", "1.0.0");
  seed(p, "newer", "1.2.0");
  // An older schema in the registry, as before an update that brought the new release.
  p.edit([](RegistryFile& reg) { reg.Plugins[0].StateSchema = RegistryStateSchema{"1.2.0", "", ""}; });
  const RegistryGrants granted = *p.entry().Grants;
  p.edit([](RegistryFile& reg) { reg.Plugins[0].Grants->Grants.clear(); });
  ExpectIssue(migrate(p, kID, "", ""), "plugin.capability_denied", "plugin.state is not granted");
  p.edit([](RegistryFile& reg) { reg.Plugins[0].Grants->ContentDigest = "sha256:" + std::string(64, 'e'); });
  ExpectIssue(migrate(p, kID, "", ""), "plugin.capability_denied", "plugin.state is not granted to target digest");
  p.edit([&](RegistryFile& reg) { reg.Plugins[0].Grants = granted; });

  auto rec = migrate(p, kID, "", "operator");
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->ID, kID);
  for (const char* key : {"old", "newer", "migrated"}) {
    auto r = readStateRecordFile(dataFile(p, key));
    ASSERT_TRUE(r) << key;
    EXPECT_EQ(r->StateSchemaVersion, "2.0.0") << key;
  }
  RegistryPlugin e = p.entry();
  ASSERT_TRUE(e.StateSchema);
  EXPECT_EQ(e.StateSchema->WriterVersion, "2.0.0");
  EXPECT_EQ(e.StateSchema->ReaderMaxVersion, "2.0.0");
  EXPECT_FALSE(migrationSession(p.host->StateStore(), kID)) << "the session ends with the migration";
  EXPECT_FALSE(base::Exists(stateCommitJournalPath(p.dir.Path(), kID).value()));
  ExpectIssue(migrate(p, kID, "", ""), "plugin.precondition_failed", "state schema already at target writer version");
}

TEST(StateMigration, OutcomesWithoutACommitChangeNothing) {
  struct Case {
    std::string entrypoint, code, detail;
  } cases[] = {
      {"migrate_open", "plugin.precondition_failed", "migration finished without committing transaction"},
      // The registry names the target writer from the install on; only a commit counts.
      {"migrate_none", "plugin.precondition_failed", "migration did not update registry state schema"},
      {"migrate_problem", "demo.refused", "no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entrypoint);
    Project p;
    std::string digest = enableMigrating(p, std::string(kTarget) + "migrate_entrypoint = \"" + c.entrypoint + "\"\n");
    ASSERT_FALSE(digest.empty());
    seed(p, "old", "1.0.0");
    seed(p, "newer", "1.2.0");
    const std::string before = stateOnDisk(p);
    ExpectIssue(migrate(p, kID, digest, ""), c.code, c.detail);
    EXPECT_EQ(stateOnDisk(p), before);
    EXPECT_FALSE(migrationSession(p.host->StateStore(), kID));
  }
}

TEST(StateMigration, RefusedBeforeAnythingRuns) {
  Project p;
  std::string digest =
      enableMigrating(p, "writer_version = \"2.0.0\"\nreader_min_version = \"1.3.0\"\nmigrate_entrypoint = \"migrate\"\n");
  ASSERT_FALSE(digest.empty());
  ExpectIssue(migrate(p, kID, "", ""), "plugin.precondition_failed", "no private state to migrate");
  seed(p, "old", "1.0.0");
  seed(p, "newer", "1.2.0");
  EXPECT_EQ(maxPersistedStateSchemaVersion(p.dir.Path(), kID).value(), "1.2.0");
  const std::string before = stateOnDisk(p);
  ExpectIssue(migrate(p, kID, "", ""), "plugin.state_incompatible", "incompatible private-state schema");
  ExpectIssue(migrate(p, kID, "", std::string(257, 'u')), "plugin.precondition_failed",
              "updated_by is longer than 256 characters");
  ExpectIssue(migrate(p, "demo.unknown", "", ""), "plugin.not_found", "unknown plugin demo.unknown");
  ExpectIssue(migrate(p, kID, "sha256:" + std::string(64, 'f'), ""), "plugin.precondition_failed",
              "content digest is not installed");
  ExpectIssue(PluginMigrateState(nullptr, kID, "", ""), "plugin.not_found", "plugins not loaded");
  EXPECT_EQ(stateOnDisk(p), before);
}

TEST(StateMigration, ReleasesWithoutAMigrationAreRefused) {
  Project p;
  std::string digest = enableMigrating(p, "writer_version = \"2.0.0\"\n");
  ASSERT_FALSE(digest.empty());
  seed(p, "old", "1.0.0");
  ExpectIssue(migrate(p, kID, "", ""), "plugin.precondition_failed", "target release has no migrate_entrypoint");
  // A second session of the same plugin is kept out.
  ASSERT_TRUE(beginStateMigration(p.host->StateStore(), kID, digest, "migrate", "2.0.0", "", ""));
  ExpectIssue(runStateMigration({*p.host, *p.host}, kID, digest, "migrate", "2.0.0", "", ""),
              "plugin.precondition_failed", "migration already in progress");
  endStateMigration(p.host->StateStore(), kID);
}

TEST(StateMigration, VersionsCompareByTheirNumericFields) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.2.3-rc.1", "1.2.3", 0}, {"1.2.3+b1", "1.2.0", 0}, {"1.2.0-beta", "1.2.0", 0}, {"1.10.0", "1.9.9", 1},
      {"1.2", "1.2.0", 0},        {"x.1.0", "0.1.0", 0},    {" 2.0.0 ", "10.0.0", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(compareSemver(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(StateMigration, ResultsOtherThanAResultFail) {
  EXPECT_TRUE(validateMigrationResult(R"({"schema":"zar.plugin.result/v1","output":null})"));
  struct Case {
    const char* body;
    const char* code;
    const char* detail;
  } cases[] = {
      {"[1]", "plugin.invalid_input", "guest result is not JSON"},
      {R"({"schema":"zar.plugin.result/v2"})", "plugin.invalid_input",
       "guest result schema must be zar.plugin.result/v1"},
      {R"({"schema":"zar.plugin.problem/v1","detail":"why"})", "plugin.internal", "why"},
  };
  for (const Case& c : cases) ExpectIssue(validateMigrationResult(c.body), c.code, c.detail);
}

TEST(StateMigration, PurgingTheStateTakesAnUnfinishedCommitJournal) {
  Project p;
  std::string digest = enableMigrating(p, std::string(kTarget) + "migrate_entrypoint = \"migrate\"\n");
  ASSERT_FALSE(digest.empty());
  seed(p, "old", "1.0.0");
  StateCommitJournal j;
  j.PluginID = std::string(kID);
  j.StateSchema = RegistryStateSchema{"2.0.0", "", ""};
  j.Records = {readStateRecordFile(dataFile(p, "old")).value()};
  ASSERT_TRUE(writeStateCommitJournal(p.dir.Path(), j));
  ASSERT_TRUE(PluginPurgeState(p.host.get(), kID, true, ""));
  EXPECT_FALSE(base::Exists(stateCommitJournalPath(p.dir.Path(), kID).value()));
  ASSERT_TRUE(Host::Load(p.dir.Path()));
  EXPECT_FALSE(base::Exists(dataFile(p, "old"))) << "the purged records stay purged";
}

}  // namespace
}  // namespace migrate_test
}  // namespace zar::plugins::state
