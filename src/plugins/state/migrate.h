// The operator's migration of a plugin's private state to the state schema of a release:
// the checks of the plugin, the target release, the persisted state and the grants,
// then the release's migration entrypoint run in a worker inside a migration session
// (transactions.h). The guest converts its records in one transaction and commits it;
// the migration succeeds only when a transaction of its session committed and the
// registry then names the target writer version.
//
// Thread safety: takes the host lock for its checks and releases it while the guest runs
// (its host calls and the commit take it themselves); one session per plugin keeps a
// second migration of the same plugin out.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "plugincontract/schema/documents.h"
#include "plugins/host/records.h"

namespace zar::plugins {
class GuestCalls;            // plugins/host/guest_calls.h
class RegistryTransactions;  // plugins/host/registry_transactions.h
}  // namespace zar::plugins

namespace zar::plugins::state {

// What a migration asks of the plugin host: the registry transactions its checks run in
// (with the state store its session lives in) and the calls into the release's guest.
struct MigrationParts {
  RegistryTransactions& registry;
  GuestCalls& guests;
};

// An empty content_digest means the active release; updated_by may be empty and is
// only checked for length; null parts answer "plugins not loaded". The plugin's record
// after a successful migration.
Result<Record> PluginMigrateState(const MigrationParts* parts, std::string_view plugin_id,
                                  std::string_view content_digest, std::string_view updated_by);

// Registers the session, runs the entrypoint and checks the outcome; the session ends
// on every path.
Status runStateMigration(const MigrationParts& parts, std::string_view plugin_id, std::string_view content_digest,
                         std::string_view entrypoint, std::string_view writer_version,
                         std::string_view reader_min_version, std::string_view reader_max_version);
// One call of the entrypoint with the input "{}" on a worker of the release.
Status invokeMigrationEntrypoint(GuestCalls& host, const base::Context& ctx, std::string_view plugin_id,
                                 std::string_view content_digest, std::string_view entrypoint);
// A "zar.plugin.result/v1" guest result is success; a problem becomes its issue.
Status validateMigrationResult(std::string_view result);
// The highest "state_schema_version" among the plugin's record files; "" when none.
Result<std::string> maxPersistedStateSchemaVersion(std::string_view root, std::string_view plugin_id);
// The trimmed x."zar.state".migrate_entrypoint of a manifest, or "".
std::string migrateEntrypointFromManifest(const plugincontract::schema::Document& manifest);

// Migration versions compare by their numeric fields only: the text is cut at its first
// hyphen, split at full stops, and each of the first three fields read as a decimal
// integer (0 when it is not one or is missing). "1.2.3+b1" reads as 1.2.0.
std::array<int64_t, 3> parseSemverParts(std::string_view version);
int compareSemver(std::string_view a, std::string_view b);

}  // namespace zar::plugins::state
