#include "plugins/state/migrate.h"

#include <charconv>
#include <mutex>
#include <optional>

#include "base/fsutil.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "plugincontract/manifest/reading.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/archives.h"
#include "plugins/host/guest_calls.h"
#include "plugins/host/registry.h"
#include "plugins/host/registry_transactions.h"
#include "plugins/runtime/start.h"
#include "plugins/runtime/supervisor.h"
#include "plugins/runtime/worker.h"
#include "plugins/state/commit_journal.h"
#include "plugins/state/hostcall.h"
#include "plugins/state/records.h"
#include "plugins/state/transactions.h"

namespace zar::plugins::state {

namespace {

using plugincontract::FailIssue;
using plugincontract::manifest::tableOf;
using plugincontract::manifest::textOf;

constexpr size_t kMaxUpdatedBy = 256;

const plugincontract::schema::Document* stateTableOf(const plugincontract::schema::Document& manifest) {
  return tableOf(tableOf(&manifest, "x"), "zar.state");
}

int64_t semverField(std::string_view field) {
  int64_t v = 0;
  if (field.empty()) return 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || end != field.data() + field.size()) return 0;
  return v;
}

}  // namespace

std::array<int64_t, 3> parseSemverParts(std::string_view version) {
  std::string_view core = base::TrimSpace(version);
  core = core.substr(0, core.find('-'));
  std::array<int64_t, 3> parts{0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t dot = core.find('.');
    parts[i] = semverField(core.substr(0, dot));
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  return parts;
}

int compareSemver(std::string_view a, std::string_view b) {
  auto pa = parseSemverParts(a);
  auto pb = parseSemverParts(b);
  for (size_t i = 0; i < pa.size(); ++i) {
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return 0;
}

std::string migrateEntrypointFromManifest(const plugincontract::schema::Document& manifest) {
  return std::string(base::TrimSpace(textOf(stateTableOf(manifest), "migrate_entrypoint")));
}

Result<std::string> maxPersistedStateSchemaVersion(std::string_view root, std::string_view plugin_id) {
  std::string dir = ZAR_TRY(pluginStateDataDir(root, plugin_id));
  auto names = base::ReadDirNames(dir);
  if (!names) {
    if (names.error().Is(base::ErrNotExist)) return std::string();
    return Fail(names.error());
  }
  std::optional<std::string> best;
  for (const std::string& name : *names) {
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    auto rec = readStateRecordFile(dir + "/" + name);  // a folder fails to read and is skipped
    if (!rec) continue;
    if (!best || compareSemver(rec->StateSchemaVersion, *best) > 0) best = rec->StateSchemaVersion;
  }
  return best.value_or("");
}

Status validateMigrationResult(std::string_view result) {
  auto doc = json::Parse(result);
  if (!doc || !doc->IsObject()) return FailIssue("plugin.invalid_input", "guest result is not JSON");
  std::string schema = textMember(*doc, "schema");
  if (schema == "zar.plugin.problem/v1") {
    std::string code = textMember(*doc, "code");
    return FailIssue(code.empty() ? "plugin.internal" : code, textMember(*doc, "detail"));
  }
  if (schema == "zar.plugin.result/v1") return {};
  return FailIssue("plugin.invalid_input", "guest result schema must be zar.plugin.result/v1");
}

Status invokeMigrationEntrypoint(GuestCalls& host, const base::Context& ctx, std::string_view plugin_id,
                                 std::string_view content_digest, std::string_view entrypoint) {
  host.ensureRuntime();
  ZAR_CHECK(host.startRuntimeWorkers(plugin_id, content_digest, 1));
  runtime::RuntimePaths paths = ZAR_TRY(host.runtimePaths(plugin_id, content_digest));
  if (paths.Module.empty()) return FailIssue("plugin.wasm_invalid", "migrate plugin has no server module");
  // Read as the workers read it: only when it is the module the release's inventory lists.
  std::string module = ZAR_TRY(host.Runtime()->readModule(paths.Archive, paths.Module));
  if (!host.Runtime()->moduleRunnableFor(content_digest, module)) {
    return FailIssue("plugin.wasm_invalid", "plugin module is not runnable");
  }
  std::string call_id = runtime::NewInvokeCallID();
  runtime::CallEnvelope envelope = ZAR_TRY(runtime::marshalCallEnvelope("{}", call_id, {}));
  runtime::InvokeAudit audit = host.beginInvokeLogAudit(plugin_id, content_digest, entrypoint);
  runtime::InvokeResult out = ZAR_TRY(host.Runtime()->invokeWithPool(
      ctx, plugin_id, content_digest, entrypoint, envelope.Envelope, host.hostCallHandler(), audit, {}, false));
  return validateMigrationResult(out.Body);
}

Status runStateMigration(const MigrationParts& parts, std::string_view plugin_id, std::string_view content_digest,
                         std::string_view entrypoint, std::string_view writer_version,
                         std::string_view reader_min_version, std::string_view reader_max_version) {
  StateTransactions& store = parts.registry.StateStore();
  ZAR_CHECK(beginStateMigration(store, plugin_id, content_digest, entrypoint, writer_version, reader_min_version,
                                reader_max_version));
  Status invoked =
      invokeMigrationEntrypoint(parts.guests, base::Context::Background(), plugin_id, content_digest, entrypoint);
  if (!invoked) {
    endStateMigration(store, plugin_id);
    return Fail(runtime::mapInvokeError(invoked.error()));
  }
  std::optional<stateMigrationSession> session = migrationSession(store, plugin_id);
  endStateMigration(store, plugin_id);
  if (session && !session->OpenTxID.empty()) {
    return FailIssue("plugin.precondition_failed", "migration finished without committing transaction");
  }
  RegistryFile reg = ZAR_TRY(loadRegistry(parts.registry.ProjectRoot()));
  const RegistryPlugin* entry = registryEntry(reg, plugin_id);
  if (!entry) return FailIssue("plugin.not_found", "unknown plugin " + std::string(plugin_id));
  // The registry names the target writer version from the moment the release is
  // installed, so only a commit of this session shows that the state was migrated.
  bool committed = session && session->Committed;
  if (!committed || !entry->StateSchema || entry->StateSchema->WriterVersion != writer_version) {
    return FailIssue("plugin.precondition_failed", "migration did not update registry state schema");
  }
  return {};
}

Result<Record> PluginMigrateState(const MigrationParts* parts, std::string_view plugin_id,
                                  std::string_view content_digest, std::string_view updated_by) {
  if (!parts) return Fail(PluginsNotLoaded());
  RegistryTransactions& registry = parts->registry;
  ZAR_CHECK(checkStateCommitJournal(registry.ProjectRoot(), base::TrimSpace(plugin_id)));
  base::MutexLock lock(registry.Mutex());
  const std::string id(base::TrimSpace(plugin_id));
  std::string digest(base::TrimSpace(content_digest));
  if (base::TrimSpace(updated_by).size() > kMaxUpdatedBy) {
    return FailIssue("plugin.precondition_failed", "updated_by is longer than 256 characters");
  }
  ZAR_CHECK(registry.ReloadRegistryLocked());
  const RegistryPlugin* entry = registryEntry(registry.RegistryLocked(), id);
  if (!entry) return FailIssue("plugin.not_found", "unknown plugin " + id);
  if (entry->Quarantine) return FailIssue("plugin.quarantined", "migrate while quarantined");
  if (!entry->Enabled || entry->DurableState != "enabled") {
    return FailIssue("plugin.precondition_failed", "plugin is not enabled");
  }
  if (digest.empty()) digest = entry->ActiveContentDigest;
  if (digest.empty()) return FailIssue("plugin.precondition_failed", "no target content digest");
  bool installed = false;
  for (const RegistryRelease& r : entry->Releases) installed = installed || r.ContentDigest == digest;
  if (!installed) return FailIssue("plugin.precondition_failed", "content digest is not installed");

  std::string archive = ZAR_TRY(registry.archivePathFor(digest, *entry));
  plugincontract::schema::Document manifest = ZAR_TRY(readInstalledManifest(archive));
  const plugincontract::schema::Document* table = stateTableOf(manifest);
  const std::string writer(textOf(table, "writer_version"));
  const std::string reader_min(textOf(table, "reader_min_version"));
  const std::string reader_max(textOf(table, "reader_max_version"));
  if (writer.empty()) return FailIssue("plugin.precondition_failed", "target release has no state schema");
  const std::string entrypoint = migrateEntrypointFromManifest(manifest);
  if (entrypoint.empty()) return FailIssue("plugin.precondition_failed", "target release has no migrate_entrypoint");

  const std::string persisted = ZAR_TRY(maxPersistedStateSchemaVersion(registry.ProjectRoot(), id));
  if (persisted.empty()) return FailIssue("plugin.precondition_failed", "no private state to migrate");
  if (persisted == writer) {
    return FailIssue("plugin.precondition_failed", "state schema already at target writer version");
  }
  // The target must read what is stored: the persisted version inside its reader range.
  if ((!reader_min.empty() && compareSemver(persisted, reader_min) < 0) ||
      (!reader_max.empty() && compareSemver(persisted, reader_max) > 0)) {
    return FailIssue("plugin.state_incompatible", "incompatible private-state schema");
  }
  if (!entry->Grants || entry->Grants->ContentDigest != digest) {
    return FailIssue("plugin.capability_denied", "plugin.state is not granted to target digest");
  }
  bool granted = false;
  for (const RegistryGrant& g : entry->Grants->Grants) granted = granted || g.Capability == "plugin.state";
  if (!granted) return FailIssue("plugin.capability_denied", "plugin.state is not granted");

  lock.unlock();
  Status migrated = runStateMigration(*parts, id, digest, entrypoint, writer, reader_min, reader_max);
  lock.lock();
  ZAR_CHECK(std::move(migrated));
  return registry.PluginGetLocked(id);
}

}  // namespace zar::plugins::state
