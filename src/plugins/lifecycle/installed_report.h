// The inspect report of an installed plugin: the manifest part read from the stored
// archive of its active release with the trust kept in its record, or the stub report
// when there is no such archive (command-v0 plugins, a deleted archive). The registry
// copy and records are read under the host lock, the archive without it. A null host
// answers "plugin.not_found" "plugins not loaded".
#pragma once

#include <string_view>

#include "base/error.h"
#include "plugins/lifecycle/inspect.h"

namespace zar::plugins {

class RegistryTransactions;  // plugins/host/registry_transactions.h

Result<InspectReport> PluginInstalledReport(RegistryTransactions* host, std::string_view id);

}  // namespace zar::plugins
