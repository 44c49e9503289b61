#include "plugins/state/settings.h"

#include <mutex>
#include <optional>

#include "base/ids.h"
#include "base/strings.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/archives.h"
#include "plugins/host/registry.h"
#include "plugins/host/registry_transactions.h"
#include "plugins/state/commit_journal.h"
#include "plugins/state/records.h"
#include "plugins/state/transactions.h"

namespace zar::plugins::state {

namespace {

using plugincontract::FailIssue;
using plugincontract::schema::Document;

constexpr int64_t kMaxSettingsSchemaBytes = 64ll << 20;

bool isNotFound(const Error& err) {
  const auto* issue = err.As<plugincontract::PackageIssue>();
  return issue && issue->Code == "plugin.not_found";
}

// The stored settings record, or none.
Result<std::optional<StateRecord>> storedSettings(std::string_view root, std::string_view id) {
  auto rec = pluginStateGet(root, id, kSettingsKey);
  if (rec) return std::optional<StateRecord>(std::move(*rec));
  if (isNotFound(rec.error())) return std::optional<StateRecord>();
  return std::unexpected(rec.error());
}

std::string manifestText(const Document& manifest, std::string_view key) {
  const Document* v = manifest.Get(key);
  const std::string* t = v ? v->AsText() : nullptr;
  return t ? *t : std::string();
}

int64_t settingsQuota(const RegistryPlugin& entry, std::string_view digest) {
  if (!entry.Grants || entry.Grants->ContentDigest != digest) return kMaxPluginStateQuota;
  for (const RegistryGrant& g : entry.Grants->Grants) {
    if (g.Capability != "plugin.state") continue;
    json::Value::Object members;
    for (const auto& [k, v] : g.Scope) members.emplace_back(k, v);
    json::Value scope = json::Value::MakeObject(std::move(members));
    return EffectivePluginStateQuota(g.Capability, &scope);
  }
  return kMaxPluginStateQuota;
}

Result<PluginSettings> settingsUnderHostLock(RegistryTransactions* host, std::string_view id,
                                             std::string_view content_digest, const json::Value* values,
                                             std::string_view expected_etag) {
  if (!host) return FailIssue("plugin.not_found", "plugins not loaded");
  base::MutexLock lock(host->Mutex());
  id = base::TrimSpace(id);
  content_digest = base::TrimSpace(content_digest);
  if (content_digest.empty()) return FailIssue("plugin.digest_stale", "settings require a content digest");
  ZAR_CHECK(host->ReloadRegistryLocked());
  (void)host->reloadRecords();  // a failed rescan keeps the records it had

  const RegistryPlugin* entry = nullptr;
  for (const RegistryPlugin& p : host->RegistryLocked().Plugins) {
    if (p.ID == id) entry = &p;
  }
  if (!entry) return FailIssue("plugin.not_found", "unknown plugin " + std::string(id));
  if (entry->DurableState != "enabled" || !entry->Enabled) {
    return FailIssue("plugin.precondition_failed", "settings are available only for enabled plugins");
  }
  if (entry->Quarantine) return FailIssue("plugin.quarantined", "settings while quarantined");
  if (entry->ActiveContentDigest != content_digest) {
    return FailIssue("plugin.digest_stale", "settings digest is not the active content digest");
  }
  bool installed = false;
  for (const RegistryRelease& r : entry->Releases) installed = installed || r.ContentDigest == content_digest;
  if (!installed) return FailIssue("plugin.release_not_found", "settings digest is not an installed release");

  std::string archive = ZAR_TRY(host->archivePathFor(content_digest, *entry));
  Document manifest = ZAR_TRY(readInstalledManifest(archive));
  plugincontract::manifest::SettingsDeclaration decl = plugincontract::manifest::ParseSettingsDeclaration(manifest);
  if (base::TrimSpace(decl.Schema).empty()) return FailIssue("plugin.not_found", "plugin has no settings declaration");
  std::string schema = ZAR_TRY(plugincontract::readZIPMemberBounded(archive, decl.Schema, kMaxSettingsSchemaBytes));

  PluginSettings out;
  out.PluginID = std::string(id);
  out.ContentDigest = std::string(content_digest);
  out.Fields = ZAR_TRY(plugincontract::manifest::ParseSettingsSchema(schema));
  std::optional<RegistryStateSchema> versions = stateSchemaOf(manifest);
  out.StateSchemaVersion = versions && !versions->WriterVersion.empty() ? versions->WriterVersion : "1.0.0";
  out.Title = !decl.Title.empty() ? decl.Title : manifestText(manifest, "name");
  if (out.Title.empty()) out.Title = out.PluginID;
  out.Hint = decl.Hint;

  json::Value current = json::Value::MakeObject();
  for (const auto& f : out.Fields) {
    if (f.Default) current.Set(f.Key, *f.Default);
  }
  std::optional<StateRecord> stored = ZAR_TRY(storedSettings(host->ProjectRoot(), id));
  out.ETag = std::string(kUnsavedSettingsETag);
  if (stored) {
    ZAR_CHECK(checkStateSchema(*entry, manifest));
    if (!stored->StateSchemaVersion.empty() && stored->StateSchemaVersion != out.StateSchemaVersion) {
      return FailIssue("plugin.state_incompatible", "settings state_schema_version does not match manifest");
    }
    json::Value saved = ZAR_TRY(decodeSettingsValues(stored->Bytes));
    for (const auto& [k, v] : saved.Members()) current.Set(k, v);
    out.ETag = stored->ETag;
  }
  if (!values) {
    out.Values = std::move(current);
    return out;
  }

  json::Value next = *values;
  ZAR_CHECK(plugincontract::manifest::ValidateSettingsValues(out.Fields, &next));
  auto bytes = json::Encode(next);
  if (!bytes) return FailIssue("plugin.invalid_input", bytes.error().Message());
  std::string_view expected = base::TrimSpace(expected_etag);
  stored = ZAR_TRY(storedSettings(host->ProjectRoot(), id));
  std::string_view if_match = expected;
  if (expected == kUnsavedSettingsETag) {
    if (stored) return FailIssue("plugin.conflict", "settings etag is stale");
    if_match = "";
  } else if (expected.empty() && stored) {
    return FailIssue("plugin.conflict", "settings etag is required");
  }
  // A migration's commit or rollback would write the records of its beginning over a
  // settings write made meanwhile, so none is taken while its session is active.
  base::FileLock state_lock = ZAR_TRY(lockPluginState(host->ProjectRoot(), id));
  ZAR_CHECK(refuseWhileMigrating(host->StateStore(), id));
  StateRecord rec = ZAR_TRY(pluginStatePutLocked(host->ProjectRoot(), id, kSettingsKey, "application/json", if_match,
                                                 *bytes, out.StateSchemaVersion,
                                                 settingsQuota(*entry, content_digest)));
  out.Values = std::move(next);
  out.ETag = rec.ETag;
  return out;
}

}  // namespace

Result<json::Value> decodeSettingsValues(std::string_view bytes_base64) {
  std::string raw;
  if (!bytes_base64.empty()) {
    auto decoded = base::Base64Decode(bytes_base64);
    if (!decoded) return FailIssue("plugin.invalid_input", "settings bytes are not valid base64");
    raw = std::move(*decoded);
  }
  auto v = json::Parse(raw);
  if (!v || !v->IsObject()) return FailIssue("plugin.invalid_input", "settings bytes are not valid JSON");
  return std::move(*v);
}

Result<PluginSettings> PluginGetSettings(RegistryTransactions* host, std::string_view id,
                                         std::string_view content_digest) {
  if (host) ZAR_CHECK(checkStateCommitJournal(host->ProjectRoot(), base::TrimSpace(id)));
  return settingsUnderHostLock(host, id, content_digest, nullptr, "");
}

Result<PluginSettings> PluginPutSettings(RegistryTransactions* host, std::string_view id,
                                         std::string_view content_digest, const json::Value& values,
                                         std::string_view expected_etag) {
  if (host) ZAR_CHECK(checkStateCommitJournal(host->ProjectRoot(), base::TrimSpace(id)));
  return settingsUnderHostLock(host, id, content_digest, &values, expected_etag);
}

}  // namespace zar::plugins::state
