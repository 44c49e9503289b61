#include "plugins/state/transactions.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/fsutil.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/registry.h"
#include "plugins/runtime/worker.h"
#include "plugins/state/commit_journal.h"

namespace zar::plugins::state {

namespace {

using plugincontract::FailIssue;
using runtime::HostCallAnswer;
using runtime::hostProblemFromError;
using runtime::marshalHostProblem;
using runtime::marshalHostResult;

std::string trimmedText(const json::Value& input, std::string_view name) {
  const json::Value* v = input.Get(name);
  return v && v->IsString() ? std::string(base::TrimSpace(v->AsString())) : std::string();
}

Error txNotFound() { return plugincontract::IssueError("plugin.not_found", "migration transaction not found"); }

// The transaction of id when it belongs to plugin_id. Expects stateTxMu held.
Result<stateTransaction*> findLocked(StateTransactions& t, std::string_view plugin_id, std::string_view id) {
  auto it = t.stateTx.find(id);
  if (it == t.stateTx.end() || it->second.PluginID != plugin_id) return Fail(txNotFound());
  return &it->second;
}

// The key's current view: the journal's entry when there is one, else the snapshot's.
const StateRecord* viewOf(const stateTransaction& tx, const std::string& key) {
  if (auto j = tx.Journal.find(key); j != tx.Journal.end()) return j->second.Delete ? nullptr : &j->second.Record;
  if (auto s = tx.Snapshot.find(key); s != tx.Snapshot.end()) return &s->second;
  return nullptr;
}

// The size of the plugin's state inside the transaction once key holds new_length bytes.
int64_t journaledTotalBytes(const stateTransaction& tx, const std::string& key, int64_t new_length) {
  int64_t total = new_length;
  auto add = [&](const std::string& k) {
    if (k == key) return;
    if (const StateRecord* rec = viewOf(tx, k)) total += decodedStateBytes(rec->Bytes);
  };
  for (const auto& [k, _] : tx.Snapshot) add(k);
  for (const auto& [k, e] : tx.Journal) {
    if (!tx.Snapshot.contains(k)) add(k);
  }
  return total;
}

// Removes the transaction from the table (it is still the session's open one) and
// hands it to the caller, who puts it back when its file work fails.
Result<stateTransaction> detach(StateTransactions& store, std::string_view plugin_id, std::string_view id) {
  StateTransactions& t = store;
  std::lock_guard lock(t.stateTxMu);
  ZAR_CHECK(findLocked(t, plugin_id, id));
  auto node = t.stateTx.extract(t.stateTx.find(id));
  return std::move(node.mapped());
}

void reattach(StateTransactions& store, stateTransaction tx) {
  StateTransactions& t = store;
  std::lock_guard lock(t.stateTxMu);
  std::string id = tx.ID;
  t.stateTx.insert_or_assign(std::move(id), std::move(tx));
}

// After a commit or rollback: the session has no open transaction any more (when this
// was it), and the table no longer holds it.
void clearOpenMigrationTx(StateTransactions& store, std::string_view plugin_id, std::string_view id, bool committed) {
  StateTransactions& t = store;
  std::lock_guard lock(t.stateTxMu);
  if (auto s = t.stateMig.find(plugin_id); s != t.stateMig.end()) {
    if (s->second.OpenTxID == id) s->second.OpenTxID.clear();
    if (committed) s->second.Committed = true;
  }
  if (auto it = t.stateTx.find(id); it != t.stateTx.end()) t.stateTx.erase(it);
}

Status removeRecordFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(base::OsErr("remove", path, errno));
  return {};
}

}  // namespace

// ---- Sessions ----

Status beginStateMigration(StateTransactions& store, std::string_view plugin_id, std::string_view content_digest,
                           std::string_view entrypoint, std::string_view writer_version,
                           std::string_view reader_min_version, std::string_view reader_max_version) {
  StateTransactions& t = store;
  std::lock_guard lock(t.stateTxMu);
  if (t.stateMig.contains(plugin_id)) {
    return FailIssue("plugin.precondition_failed", "migration already in progress");
  }
  stateMigrationSession s;
  s.PluginID = std::string(plugin_id);
  s.ContentDigest = std::string(content_digest);
  s.TargetSchema = {std::string(writer_version), std::string(reader_min_version), std::string(reader_max_version)};
  s.Entrypoint = std::string(entrypoint);
  t.stateMig.emplace(std::string(plugin_id), std::move(s));
  return {};
}

std::optional<stateMigrationSession> migrationSession(StateTransactions& store, std::string_view plugin_id) {
  StateTransactions& t = store;
  std::lock_guard lock(t.stateTxMu);
  auto it = t.stateMig.find(plugin_id);
  if (it == t.stateMig.end()) return std::nullopt;
  return it->second;
}

void endStateMigration(StateTransactions& store, std::string_view plugin_id) {
  StateTransactions& t = store;
  std::string open;
  {
    std::lock_guard lock(t.stateTxMu);
    auto it = t.stateMig.find(plugin_id);
    if (it == t.stateMig.end()) return;
    open = std::move(it->second.OpenTxID);
    t.stateMig.erase(it);
  }
  if (!open.empty()) (void)rollbackStateTransaction(store, open);
}

Status refuseWhileMigrating(StateTransactions& store, std::string_view plugin_id) {
  StateTransactions& t = store;
  std::lock_guard lock(t.stateTxMu);
  if (t.stateMig.contains(plugin_id)) return FailIssue("plugin.conflict", "migration session is active");
  return {};
}

// ---- Snapshot, commit, rollback ----

Result<std::map<std::string, StateRecord>> snapshotPluginState(std::string_view root, std::string_view plugin_id) {
  std::string dir = ZAR_TRY(pluginStateDataDir(root, plugin_id));
  std::map<std::string, StateRecord> out;
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (entries.error().Is(base::ErrNotExist)) return out;
    return Fail(entries.error());
  }
  for (const base::DirEntry& e : *entries) {
    if (e.IsDir() || e.name.size() <= 5 || !e.name.ends_with(".json")) continue;
    std::string key = e.name.substr(0, e.name.size() - 5);
    auto rec = readStateRecordFile(dir + "/" + e.name);
    if (rec && rec->PluginID == plugin_id && rec->Key == key) out.emplace(std::move(key), std::move(*rec));
  }
  return out;
}

Result<int64_t> commitStateTransaction(StateTransactions& store, std::string_view plugin_id,
                                       std::string_view transaction_id) {
  stateTransaction tx = ZAR_TRY(detach(store, plugin_id, transaction_id));
  auto attempt = [&]() -> Result<int64_t> {
    std::map<std::string, StateRecord> final_state = tx.Snapshot;
    for (const auto& [key, entry] : tx.Journal) {
      if (entry.Delete) {
        final_state.erase(key);
      } else {
        final_state.insert_or_assign(key, entry.Record);
      }
    }
    std::string writer(base::TrimSpace(tx.TargetSchema.Writer));
    if (writer.empty()) return FailIssue("plugin.invalid_input", "target state_schema_version is required");
    ZAR_CHECK(pluginStateDataDir(store.Root(), plugin_id));

    StateCommitJournal journal;
    journal.PluginID = std::string(plugin_id);
    journal.StateSchema = {tx.TargetSchema.Writer, tx.TargetSchema.ReaderMin, tx.TargetSchema.ReaderMax};
    for (auto& [key, rec] : final_state) {
      rec.StateSchemaVersion = writer;
      ZAR_CHECK(validateStateRecord(rec));
      ZAR_CHECK(stateRecordPath(store.Root(), plugin_id, key));
      journal.Records.push_back(rec);
    }
    for (const auto& [key, _] : tx.Snapshot) {
      if (!final_state.contains(key)) journal.Removed.push_back(key);
    }
    // The journal first: from its rename on, a process exit is finished by the next load.
    ZAR_CHECK(writeStateCommitJournal(store.Root(), journal));
    auto applied = [&]() -> Status {
      ZAR_CHECK(applyStateCommitRecords(store.Root(), journal));
      return store.RecordSchema(plugin_id, journal.StateSchema.WriterVersion,
                                            journal.StateSchema.ReaderMinVersion,
                                            journal.StateSchema.ReaderMaxVersion);
    }();
    // Failed, the commit is reported and its transaction stays open for a rollback, which
    // a journal finished at the next load would undo again; done, it is not needed.
    Status removed = removeStateCommitJournal(store.Root(), plugin_id);
    ZAR_CHECK(std::move(applied));
    ZAR_CHECK(std::move(removed));
    return static_cast<int64_t>(final_state.size());
  };
  Result<int64_t> written = attempt();
  if (!written) {
    reattach(store, std::move(tx));
    return written;
  }
  clearOpenMigrationTx(store, plugin_id, transaction_id, true);
  return written;
}

Status rollbackStateTransaction(StateTransactions& store, std::string_view transaction_id) {
  stateTransaction tx;
  {
    StateTransactions& t = store;
    std::lock_guard lock(t.stateTxMu);
    auto it = t.stateTx.find(transaction_id);
    if (it == t.stateTx.end()) return {};
    tx = std::move(t.stateTx.extract(it).mapped());
  }
  auto attempt = [&]() -> Status {
    std::string dir = ZAR_TRY(pluginStateDataDir(store.Root(), tx.PluginID));
    base::FileLock lock = ZAR_TRY(lockPluginState(store.Root(), tx.PluginID));
    ZAR_CHECK(base::MkdirAll(dir, 0755));
    for (const auto& [key, rec] : tx.Snapshot) {
      std::string path = ZAR_TRY(stateRecordPath(store.Root(), tx.PluginID, key));
      ZAR_CHECK(writeStateRecordFile(path, rec));
    }
    for (const auto& [key, _] : tx.Journal) {
      if (tx.Snapshot.contains(key)) continue;
      std::string path = ZAR_TRY(stateRecordPath(store.Root(), tx.PluginID, key));
      ZAR_CHECK(removeRecordFile(path));
    }
    return {};
  };
  if (Status st = attempt(); !st) {
    reattach(store, std::move(tx));
    return st;
  }
  return {};
}

// ---- Host calls ----

Result<HostCallAnswer> hostStateTransactionBegin(StateTransactions& store, std::string_view plugin_id,
                                                 const json::Value& input) {
  if (trimmedText(input, "purpose") != "migrate") {
    return marshalHostProblem("plugin.invalid_input", "Invalid input", "purpose must be migrate");
  }
  // Under the plugin's state lock, which every direct writer holds while it tests for
  // the session: a write either is in the snapshot or sees the session and is refused.
  auto snapshot = [&]() -> Result<std::map<std::string, StateRecord>> {
    base::FileLock lock = ZAR_TRY(lockPluginState(store.Root(), plugin_id));
    return snapshotPluginState(store.Root(), plugin_id);
  }();
  if (!snapshot) return hostProblemFromError(&snapshot.error());
  std::string id = "txn-" + runtime::NewInvokeCallID();
  StateTransactions& t = store;
  {
    std::lock_guard lock(t.stateTxMu);
    auto s = t.stateMig.find(plugin_id);
    if (s == t.stateMig.end()) {
      return marshalHostProblem("plugin.precondition_failed", "Lifecycle precondition failed",
                                "migration session is not active");
    }
    if (!s->second.OpenTxID.empty()) {
      return marshalHostProblem("plugin.conflict", "Conflict", "migration transaction already open");
    }
    stateTransaction tx;
    tx.ID = id;
    tx.PluginID = std::string(plugin_id);
    tx.Snapshot = std::move(*snapshot);
    tx.TargetSchema = s->second.TargetSchema;
    t.stateTx.insert_or_assign(id, std::move(tx));
    s->second.OpenTxID = id;
  }
  return runtime::marshalHostResultObject({{"transaction_id", json::Value(id)}});
}

Result<HostCallAnswer> hostStateTransactionCommit(StateTransactions& store, std::string_view plugin_id,
                                                  const json::Value& input) {
  auto written = commitStateTransaction(store, plugin_id, trimmedText(input, "transaction_id"));
  if (!written) return hostProblemFromError(&written.error());
  return runtime::marshalHostResultObject({{"committed", json::Value(true)}, {"records_written", json::Value(*written)}});
}

Result<HostCallAnswer> hostStateTransactionRollback(StateTransactions& store, std::string_view plugin_id,
                                                    const json::Value& input) {
  std::string id = trimmedText(input, "transaction_id");
  {
    StateTransactions& t = store;
    std::lock_guard lock(t.stateTxMu);
    if (auto found = findLocked(t, plugin_id, id); !found) return hostProblemFromError(&found.error());
  }
  if (Status st = rollbackStateTransaction(store, id); !st) return runtime::hostProblemFromStatus(st);
  clearOpenMigrationTx(store, plugin_id, id, false);
  return runtime::marshalHostResultObject({{"rolled_back", json::Value(true)}});
}

Result<std::optional<StateRecord>> hostStateGetJournaled(StateTransactions& store, std::string_view plugin_id,
                                                         std::string_view key, std::string_view transaction_id) {
  StateTransactions& t = store;
  std::lock_guard lock(t.stateTxMu);
  stateTransaction* tx = ZAR_TRY(findLocked(t, plugin_id, transaction_id));
  const StateRecord* rec = viewOf(*tx, std::string(key));
  if (!rec) return std::optional<StateRecord>();
  return std::optional<StateRecord>(*rec);
}

Result<StateRecord> hostStatePutJournaled(StateTransactions& store, std::string_view plugin_id, std::string_view key,
                                          std::string_view media_type, std::string_view if_match,
                                          std::string_view value, std::string_view transaction_id, int64_t quota) {
  StateTransactions& t = store;
  std::lock_guard lock(t.stateTxMu);
  stateTransaction* tx = ZAR_TRY(findLocked(t, plugin_id, transaction_id));
  const std::string k(key);
  const StateRecord* current = viewOf(*tx, k);
  std::string_view match = base::TrimSpace(if_match);
  if (!match.empty()) {
    if (!current) return FailIssue("plugin.conflict", "state key " + base::Quote(key) + " does not exist");
    if (match != current->ETag) {
      return FailIssue("plugin.conflict",
                       "etag " + base::Quote(match) + " does not match " + base::Quote(current->ETag));
    }
  }
  if (quota <= 0) quota = kMaxPluginStateQuota;
  auto size = static_cast<int64_t>(value.size());
  if (size > quota) return FailIssue("plugin.limit_exceeded", "single record exceeds quota");
  if (journaledTotalBytes(*tx, k, size) > quota) {
    return FailIssue("plugin.limit_exceeded", "plugin state quota " + std::to_string(quota) + " bytes exceeded");
  }
  std::string now = base::FormatRfc3339(base::Time::Now());
  StateRecord rec;
  rec.PluginID = std::string(plugin_id);
  rec.Key = k;
  rec.MediaType = std::string(base::TrimSpace(media_type));
  rec.Bytes = base::Base64Encode(value);
  rec.ETag = current ? nextETag(current->ETag) : "W/\"1\"";
  rec.CreatedAt = current ? current->CreatedAt : now;
  rec.UpdatedAt = now;
  rec.ContentDigest = stateContentDigest(value);
  rec.StateSchemaVersion = std::string(base::TrimSpace(tx->TargetSchema.Writer));
  if (rec.StateSchemaVersion.empty()) {
    return FailIssue("plugin.invalid_input", "target state_schema_version is required");
  }
  ZAR_CHECK(validateStateRecord(rec));
  tx->Journal.insert_or_assign(k, stateJournalEntry{false, rec});
  return rec;
}

Result<StatePage> hostStateListJournaled(StateTransactions& store, std::string_view plugin_id, std::string_view prefix,
                                         int64_t limit, std::string_view cursor, std::string_view transaction_id) {
  StateTransactions& t = store;
  std::lock_guard lock(t.stateTxMu);
  stateTransaction* tx = ZAR_TRY(findLocked(t, plugin_id, transaction_id));
  std::vector<std::string> keys;
  auto consider = [&](const std::string& k) {
    if (viewOf(*tx, k) && k.starts_with(prefix)) keys.push_back(k);
  };
  for (const auto& [k, _] : tx->Snapshot) consider(k);
  for (const auto& [k, _] : tx->Journal) {
    if (!tx->Snapshot.contains(k)) consider(k);
  }
  std::sort(keys.begin(), keys.end());
  if (limit <= 0 || limit > kMaxStateListPage) limit = kMaxStateListPage;
  auto start = cursor.empty() ? keys.begin()
                              : std::upper_bound(keys.begin(), keys.end(), cursor,
                                                 [](std::string_view c, const std::string& k) { return c < k; });
  auto end = keys.end() - start > limit ? start + limit : keys.end();
  StatePage page;
  page.Keys.assign(start, end);
  if (!page.Keys.empty() && end != keys.end()) page.NextCursor = page.Keys.back();
  return page;
}

Status hostStateDeleteJournaled(StateTransactions& store, std::string_view plugin_id, std::string_view key,
                                std::string_view if_match, std::string_view transaction_id) {
  StateTransactions& t = store;
  std::lock_guard lock(t.stateTxMu);
  stateTransaction* tx = ZAR_TRY(findLocked(t, plugin_id, transaction_id));
  const std::string k(key);
  const StateRecord* current = viewOf(*tx, k);
  if (!current) return FailIssue("plugin.not_found", "state key " + base::Quote(key) + " not found");
  std::string_view match = base::TrimSpace(if_match);
  if (!match.empty() && match != current->ETag) {
    return FailIssue("plugin.conflict", "etag " + base::Quote(match) + " does not match " + base::Quote(current->ETag));
  }
  tx->Journal.insert_or_assign(k, stateJournalEntry{true, {}});
  return {};
}

}  // namespace zar::plugins::state
