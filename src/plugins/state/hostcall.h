// The guest side of a plugin's private state: the "plugin.state" host calls, after the
// dispatcher has checked the request, the capability and the operation's grant. Only
// the enabled, active release may use its state. Calls that name a transaction work on
// its journal (transactions.h); direct writes are refused while the plugin migrates.
// Every refusal is a host problem the guest reads; records change only when the
// operation succeeds.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "plugins/runtime/host_answer.h"
#include "plugins/state/records.h"

namespace zar::plugins {
class RegistryReader;  // plugins/host/registry_reader.h
}  // namespace zar::plugins

namespace zar::plugins::runtime {
class GrantReader;  // plugins/runtime/host_calls.h
}  // namespace zar::plugins::runtime

namespace zar::plugins::state {

class StateTransactions;  // plugins/state/transactions.h

// What the plugin.state calls ask of the plugin host, handed over when it registers
// them: the registry the release is checked against, the grant lookup and the state
// store (the project root, the open transactions and sessions).
struct StateParts {
  RegistryReader& registry;
  const runtime::GrantReader& grants;
  StateTransactions& store;
};

// The string member name of v, or empty when it is absent or not a string.
std::string textMember(const json::Value& v, std::string_view name);

// The answer to one plugin.state call of the release (plugin id, content digest).
Result<runtime::HostCallAnswer> dispatchPluginStateHostCall(const StateParts& parts, const base::Context& ctx,
                                                            std::string_view plugin_id, std::string_view content_digest,
                                                            std::string_view operation, const json::Value& request);

// Refuses a release that may not use its state: unknown, quarantined, not enabled, not
// the active release, or holding no grants for its digest. The release being disabled
// that ctx names (WithDisableDrainRelease) may use it although it is no longer enabled.
// Takes the host lock.
Status ensurePluginStateHostAllowed(const StateParts& parts, const base::Context& ctx, std::string_view plugin_id,
                                    std::string_view content_digest);

// ctx for the shutdown call the disable of a plugin makes: that call reaches the guest
// after the plugin was recorded as disabled, and a service must still be able to save
// what it keeps.
base::Context WithDisableDrainRelease(const base::Context& ctx, std::string_view plugin_id,
                                      std::string_view content_digest);

// The registry's state-schema writer version of the plugin; "plugin has no
// state_schema_version" when it names none. Takes the host lock.
Result<std::string> pluginStateWriterVersion(RegistryReader& registry, std::string_view plugin_id);

// The record as a generic JSON object of its ten members.
json::Value stateRecordMap(const StateRecord& rec);

}  // namespace zar::plugins::state
