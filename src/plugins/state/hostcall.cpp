#include "plugins/state/hostcall.h"

#include <cmath>
#include <mutex>

#include "base/ids.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "plugincontract/hostcall/hostcall.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "plugincontract/schema/registry.h"
#include "plugins/host/registry.h"
#include "plugins/host/registry_reader.h"
#include "plugins/runtime/host_calls.h"
#include "plugins/state/commit_journal.h"
#include "plugins/state/transactions.h"

namespace zar::plugins::state {

std::string textMember(const json::Value& input, std::string_view name) {
  const json::Value* v = input.Get(name);
  return v && v->IsString() ? v->AsString() : std::string();
}

namespace {

using plugincontract::FailIssue;
using runtime::HostCallAnswer;
using runtime::hostProblemFromError;
using runtime::marshalHostProblem;
using runtime::marshalHostResult;

std::string trimmedMember(const json::Value& input, std::string_view name) {
  return std::string(base::TrimSpace(textMember(input, name)));
}

Status validateInput(std::string_view operation, const json::Value& input) {
  std::string text = ZAR_TRY(json::Encode(input));
  auto doc = plugincontract::schema::DecodeJSONDocument(text);
  if (!doc) return std::unexpected(doc.error());
  std::string root = plugincontract::schema::SourceRoot().value_or("");
  return plugincontract::hostcall::ValidatePluginStateHostOperation(root, operation, &*doc);
}

Result<HostCallAnswer> hostStateGet(const StateParts& parts, std::string_view id, const json::Value& input,
                                    std::string_view transaction) {
  std::string key = trimmedMember(input, "key");
  StateRecord rec;
  if (!transaction.empty()) {
    auto found = hostStateGetJournaled(parts.store, id, key, transaction);
    if (!found) return hostProblemFromError(&found.error());
    if (!*found) return marshalHostProblem("plugin.not_found", "Not found", "state key " + key + " not found");
    rec = std::move(**found);
  } else {
    auto direct = pluginStateGet(parts.store.Root(), id, key);
    if (!direct) return hostProblemFromError(&direct.error());
    rec = std::move(*direct);
  }
  return runtime::marshalHostResultObject({{"found", json::Value(true)}, {"record", stateRecordMap(rec)}});
}

Result<HostCallAnswer> hostStatePut(const StateParts& parts, std::string_view id, const json::Value& input,
                                    int64_t quota, std::string_view transaction) {
  std::string key = trimmedMember(input, "key");
  std::string media = trimmedMember(input, "media_type");
  std::string text = textMember(input, "bytes");
  std::string value;
  if (!text.empty()) {
    auto decoded = base::Base64Decode(text);
    if (!decoded) return marshalHostProblem("plugin.invalid_input", "Invalid input", "bytes must be valid base64");
    value = std::move(*decoded);
  }
  std::string if_match = textMember(input, "if_match");
  if (!transaction.empty()) {
    auto rec = hostStatePutJournaled(parts.store, id, key, media, if_match, value, transaction, quota);
    if (!rec) return hostProblemFromError(&rec.error());
    return runtime::marshalHostResultObject({{"record", stateRecordMap(*rec)}});
  }
  auto version = pluginStateWriterVersion(parts.registry, id);
  if (!version) return hostProblemFromError(&version.error());
  auto rec = [&]() -> Result<StateRecord> {
    ZAR_CHECK(validateStateKey(key));
    base::FileLock lock = ZAR_TRY(lockPluginState(parts.store.Root(), id));
    ZAR_CHECK(refuseWhileMigrating(parts.store, id));
    return pluginStatePutLocked(parts.store.Root(), id, key, media, if_match, value, *version, quota);
  }();
  if (!rec) return hostProblemFromError(&rec.error());
  return runtime::marshalHostResultObject({{"record", stateRecordMap(*rec)}});
}

Result<HostCallAnswer> hostStateDelete(const StateParts& parts, std::string_view id, const json::Value& input,
                                       std::string_view transaction) {
  std::string key = trimmedMember(input, "key");
  std::string if_match = textMember(input, "if_match");
  Status st = [&]() -> Status {
    if (!transaction.empty()) return hostStateDeleteJournaled(parts.store, id, key, if_match, transaction);
    base::FileLock lock = ZAR_TRY(lockPluginState(parts.store.Root(), id));
    ZAR_CHECK(refuseWhileMigrating(parts.store, id));
    return pluginStateDeleteLocked(parts.store.Root(), id, key, if_match);
  }();
  if (!st) return runtime::hostProblemFromStatus(st);
  return runtime::marshalHostResultObject({{"deleted", json::Value(true)}});
}

Result<HostCallAnswer> hostStateList(const StateParts& parts, std::string_view id, const json::Value& input,
                                     std::string_view transaction) {
  int64_t limit = 0;
  if (const json::Value* l = input.Get("limit"); l && l->IsNumber()) {
    if (auto i = l->AsInt64()) {
      limit = *i;
    } else if (double d = l->AsDouble(); std::isfinite(d) && std::fabs(d) < 9.2e18) {
      limit = static_cast<int64_t>(d);
    }
  }
  std::string prefix = textMember(input, "prefix");
  std::string cursor = textMember(input, "cursor");
  auto page = transaction.empty() ? pluginStateList(parts.store.Root(), id, prefix, limit, cursor)
                                  : hostStateListJournaled(parts.store, id, prefix, limit, cursor, transaction);
  if (!page) return hostProblemFromError(&page.error());
  json::Value::Array keys;
  for (std::string& k : page->Keys) keys.emplace_back(std::move(k));
  json::Value::Object out{{"keys", json::Value::MakeArray(std::move(keys))}};
  if (!page->NextCursor.empty()) out.emplace_back("next_cursor", json::Value(page->NextCursor));
  return runtime::marshalHostResultObject(std::move(out));
}

}  // namespace

json::Value stateRecordMap(const StateRecord& rec) {
  auto v = json::ToValue(rec);
  return v ? std::move(*v) : json::Value::MakeObject();
}

namespace {

inline const base::ContextKey kDisableDrainRelease{"plugin.disable-drain-release"};

}  // namespace

base::Context WithDisableDrainRelease(const base::Context& ctx, std::string_view plugin_id,
                                      std::string_view content_digest) {
  return base::WithValue(ctx, kDisableDrainRelease, std::string(plugin_id) + '\n' + std::string(content_digest));
}

Status ensurePluginStateHostAllowed(const StateParts& parts, const base::Context& ctx, std::string_view plugin_id,
                                    std::string_view content_digest) {
  ZAR_CHECK(checkStateCommitJournal(parts.store.Root(), plugin_id));
  const std::string* drain = ctx.Value<std::string>(kDisableDrainRelease);
  const bool draining = drain && *drain == std::string(plugin_id) + '\n' + std::string(content_digest);
  base::MutexLock lock(parts.registry.Mutex());
  for (const RegistryPlugin& p : parts.registry.RegistryLocked().Plugins) {
    if (p.ID != plugin_id) continue;
    if (p.Quarantine) return FailIssue("plugin.capability_denied", "invoke while quarantined");
    if (!draining && (!p.Enabled || p.DurableState != "enabled")) {
      return FailIssue("plugin.capability_denied", "plugin is not enabled");
    }
    if (p.ActiveContentDigest.empty() || p.ActiveContentDigest != content_digest) {
      return FailIssue("plugin.capability_denied", "host call digest does not match enabled release");
    }
    if (!p.Grants || p.Grants->ContentDigest != content_digest) {
      return FailIssue("plugin.capability_denied", "grants do not match active digest");
    }
    return {};
  }
  return FailIssue("plugin.not_found", "unknown plugin " + std::string(plugin_id));
}

Result<std::string> pluginStateWriterVersion(RegistryReader& registry, std::string_view plugin_id) {
  base::MutexLock lock(registry.Mutex());
  for (const RegistryPlugin& p : registry.RegistryLocked().Plugins) {
    if (p.ID != plugin_id) continue;
    if (!p.StateSchema || base::TrimSpace(p.StateSchema->WriterVersion).empty()) {
      return FailIssue("plugin.invalid_input", "plugin has no state_schema_version");
    }
    return p.StateSchema->WriterVersion;
  }
  return FailIssue("plugin.not_found", "unknown plugin " + std::string(plugin_id));
}

Result<HostCallAnswer> dispatchPluginStateHostCall(const StateParts& parts, const base::Context& ctx,
                                                   std::string_view plugin_id, std::string_view content_digest,
                                                   std::string_view operation, const json::Value& request) {
  if (auto st = ensurePluginStateHostAllowed(parts, ctx, plugin_id, content_digest); !st) {
    return runtime::hostProblemFromStatus(st);
  }
  const json::Value* given = request.Get("input");
  json::Value input = given && given->IsObject() ? *given : json::Value::MakeObject();
  if (auto st = validateInput(operation, input); !st) return runtime::hostProblemFromStatus(st);
  std::string transaction = trimmedMember(input, "transaction_id");

  GrantLookup grant = parts.grants.lookupGrant(plugin_id, content_digest, "plugin.state");
  if (!grant.Found) {
    return marshalHostProblem("plugin.capability_denied", "Capability not granted",
                              "plugin.state is not granted to this digest");
  }
  json::Value scope = anyMapObject(grant.Scope);
  int64_t quota = EffectivePluginStateQuota(grant.Capability, &scope);

  if (operation == "transaction_begin") return hostStateTransactionBegin(parts.store, plugin_id, input);
  if (operation == "transaction_commit") return hostStateTransactionCommit(parts.store, plugin_id, input);
  if (operation == "transaction_rollback") return hostStateTransactionRollback(parts.store, plugin_id, input);
  if (operation == "get") return hostStateGet(parts, plugin_id, input, transaction);
  if (operation == "put") return hostStatePut(parts, plugin_id, input, quota, transaction);
  if (operation == "delete") return hostStateDelete(parts, plugin_id, input, transaction);
  return hostStateList(parts, plugin_id, input, transaction);
}

}  // namespace zar::plugins::state
