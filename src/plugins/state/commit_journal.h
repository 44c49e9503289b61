// The commit journal of a state transaction: before a commit replaces any record it
// writes the whole outcome (the final records, the keys to remove and the state schema
// the registry is to name) to `.zevarizov/plugins/state-journal/<id>.json`, outside the
// data folder, and removes it once the records and the registry are done. A process
// that exits in between leaves the journal, and the next Host::Load finishes it, so a
// commit is never left half applied. Applying is idempotent.
//
// Pure file functions, safe from any thread; the record writes hold lockPluginState.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "plugins/host/registry.h"
#include "plugins/state/records.h"

namespace zar::plugins {
class RegistryReader;
}  // namespace zar::plugins

namespace zar::plugins::state {

class StateTransactions;  // plugins/state/transactions.h

inline constexpr std::string_view kStateCommitJournalSchema = "zar.plugin.state-commit/v1";

struct StateCommitJournal {
  std::string Schema{kStateCommitJournalSchema};
  std::string PluginID;
  RegistryStateSchema StateSchema;  // what the plugin's registry entry is to name
  std::vector<StateRecord> Records;   // every record of the final state
  std::vector<std::string> Removed;   // keys of the beginning that the final state lacks

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("schema", &StateCommitJournal::Schema),
                        json::Field("plugin_id", &StateCommitJournal::PluginID),
                        json::Field("state_schema", &StateCommitJournal::StateSchema),
                        json::Field("records", &StateCommitJournal::Records),
                        json::Field("removed", &StateCommitJournal::Removed));
  }
};

// `.zevarizov/plugins/state-journal`, and the journal file of a plugin id (checked).
std::string stateCommitJournalDir(std::string_view root);
Result<std::string> stateCommitJournalPath(std::string_view root, std::string_view plugin_id);

// Writes the journal through a temporary file and a rename (mode 0600).
Status writeStateCommitJournal(std::string_view root, const StateCommitJournal& journal);
// Writes every record file and removes the removed ones, holding the plugin's state lock.
Status applyStateCommitRecords(std::string_view root, const StateCommitJournal& journal);
// Removes the plugin's journal; a missing one is no failure.
Status removeStateCommitJournal(std::string_view root, std::string_view plugin_id);

// Finishes every journal a process exit left behind: the records, then the registry's
// state schema (skipped when the entry already names it, or the plugin is gone from the
// registry), then the journal itself, the registry read through its reader and the
// schema written through the store's registry write. Called by Host::Load before the
// host is shared.
// A journal that cannot be read is set aside (renamed "<id>.json.unreadable") and stops
// only that plugin's state (checkStateCommitJournal); one that cannot be applied fails
// the load with its path.
Status finishStateCommitJournals(RegistryReader& registry, const StateTransactions& store);

// The refusal of a plugin whose commit journal was set aside as unreadable: its state
// host calls, settings and migrations answer it until the operator removes the file.
Status checkStateCommitJournal(std::string_view root, std::string_view plugin_id);

}  // namespace zar::plugins::state
