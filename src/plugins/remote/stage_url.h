// Staging a release from the network: the package of a source URL downloaded whole, then
// handed to the host's staging. Takes no lock of its own; staging takes what it needs.
#pragma once

#include <string_view>

#include "base/error.h"
#include "plugins/lifecycle/staging.h"

namespace zar::plugins {

class RegistryTransactions;  // plugins/host/registry_transactions.h

// FetchPluginSource of url, then PluginStage of the bytes. A null host answers
// "plugin.not_found" "plugins not loaded" before anything is downloaded; a failed
// download stages nothing.
Result<Stage> PluginStageReleaseURL(RegistryTransactions* host, std::string_view url);

}  // namespace zar::plugins
