// Journaled transactions of a plugin's private state, open only inside the plugin's
// migration session: a transaction reads the records as they were when it began, keeps
// its writes and deletes in a journal in memory, and reaches the disk only at its
// commit, which rewrites every record of the resulting state with the target state
// schema version and records that schema in the registry. A rollback, by the guest or
// at the end of the session, writes the records of the beginning back.
//
// While a session is active the plugin's direct writes (host calls and settings) are
// refused, so neither the commit nor a rollback can overwrite them.
//
// Thread safety: StateTransactions is shared by every invocation of the host; its
// stateTxMu is a leaf lock, never held with the host lock or while files are written.
// Commit and rollback take their transaction out of the table while they write it, so a
// journaled call naming it meanwhile finds no transaction instead of changing a journal
// that is no longer read.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "plugincontract/manifest/versions.h"
#include "plugins/runtime/host_answer.h"
#include "plugins/state/records.h"

namespace zar::plugins::state {

using plugincontract::manifest::StateSchemaVersion;

struct stateMigrationSession {
  std::string PluginID;
  std::string ContentDigest;  // the release whose state schema is the target
  StateSchemaVersion TargetSchema;
  std::string Entrypoint;
  std::string OpenTxID;    // empty when no transaction is open
  bool Committed = false;  // a transaction of this session committed
};

struct stateJournalEntry {
  bool Delete = false;
  StateRecord Record;  // the written record when Delete is clear
};

struct stateTransaction {
  std::string ID;  // "txn-" and a call id
  std::string PluginID;
  std::map<std::string, StateRecord> Snapshot;     // the records on disk at the beginning
  std::map<std::string, stateJournalEntry> Journal;  // the latest write or delete per key
  StateSchemaVersion TargetSchema;
};

// The open transactions and active migration sessions of one host, with the project
// whose state files they write and the registry write that records the state schema a
// commit wrote (set by the host that keeps them, and called without its lock held).
class StateTransactions {
 public:
  using SchemaRecorder = std::function<Status(std::string_view plugin_id, std::string_view writer_version,
                                              std::string_view reader_min_version,
                                              std::string_view reader_max_version)>;
  StateTransactions(std::string root, SchemaRecorder record_schema)
      : root_(std::move(root)), recordSchema_(std::move(record_schema)) {}

  const std::string& Root() const { return root_; }
  Status RecordSchema(std::string_view plugin_id, std::string_view writer_version,
                      std::string_view reader_min_version, std::string_view reader_max_version) const {
    return recordSchema_(plugin_id, writer_version, reader_min_version, reader_max_version);
  }

  std::mutex stateTxMu;  // guards stateTx, stateMig and every journal
  std::map<std::string, stateTransaction, std::less<>> stateTx;           // by transaction id
  std::map<std::string, stateMigrationSession, std::less<>> stateMig;     // by plugin id

 private:
  std::string root_;
  SchemaRecorder recordSchema_;
};

// ---- Sessions (the migration) ----

// Registers the plugin's session; "plugin.precondition_failed" "migration already in
// progress" while one is registered.
Status beginStateMigration(StateTransactions& store, std::string_view plugin_id, std::string_view content_digest,
                           std::string_view entrypoint, std::string_view writer_version,
                           std::string_view reader_min_version, std::string_view reader_max_version);
// A copy of the plugin's session, if it has one.
std::optional<stateMigrationSession> migrationSession(StateTransactions& store, std::string_view plugin_id);
// Removes the session and rolls back its open transaction (a failed rollback is not
// reported; the records of the beginning stay wherever it stopped).
void endStateMigration(StateTransactions& store, std::string_view plugin_id);
// "plugin.conflict" "migration session is active" while the plugin has a session. Direct
// writers call it holding lockPluginState, which the snapshot of a beginning also takes,
// so no direct write lands after a snapshot without being refused.
Status refuseWhileMigrating(StateTransactions& store, std::string_view plugin_id);

// ---- The plugin.state host calls that name a transaction ----

Result<runtime::HostCallAnswer> hostStateTransactionBegin(StateTransactions& store, std::string_view plugin_id,
                                                          const json::Value& input);
Result<runtime::HostCallAnswer> hostStateTransactionCommit(StateTransactions& store, std::string_view plugin_id,
                                                           const json::Value& input);
Result<runtime::HostCallAnswer> hostStateTransactionRollback(StateTransactions& store, std::string_view plugin_id,
                                                             const json::Value& input);

// The current view of key inside the transaction; none when it is absent there.
Result<std::optional<StateRecord>> hostStateGetJournaled(StateTransactions& store, std::string_view plugin_id,
                                                         std::string_view key, std::string_view transaction_id);
// A write into the journal, with the tag and quota rules of a direct put; no file changes.
Result<StateRecord> hostStatePutJournaled(StateTransactions& store, std::string_view plugin_id, std::string_view key,
                                          std::string_view media_type, std::string_view if_match,
                                          std::string_view value, std::string_view transaction_id, int64_t quota);
Result<StatePage> hostStateListJournaled(StateTransactions& store, std::string_view plugin_id, std::string_view prefix,
                                         int64_t limit, std::string_view cursor, std::string_view transaction_id);
Status hostStateDeleteJournaled(StateTransactions& store, std::string_view plugin_id, std::string_view key,
                                std::string_view if_match, std::string_view transaction_id);

// ---- Internal, shared with the tests ----

// The plugin's records on disk by key: files that are records of this plugin under
// their own key; everything else is skipped.
Result<std::map<std::string, StateRecord>> snapshotPluginState(std::string_view root, std::string_view plugin_id);
// Commits the transaction and returns the number of records of the resulting state.
// A failure leaves it registered and open (and the commit journal removed).
Result<int64_t> commitStateTransaction(StateTransactions& store, std::string_view plugin_id,
                                       std::string_view transaction_id);
// Writes the snapshot back and forgets the transaction; an unknown id does nothing.
Status rollbackStateTransaction(StateTransactions& store, std::string_view transaction_id);

}  // namespace zar::plugins::state
