// Plugin icons read out of package archives: the icon of a staged package and the icon
// of an installed plugin's active release, each passed through the contract's icon
// check before it is served. The installed icon reads the host's registry copy and
// records under the host lock, then the archive without it. A null host answers
// "plugin.not_found" "plugins not loaded".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::plugins {

class RegistryTransactions;  // plugins/host/registry_transactions.h

// The SVG bytes of the manifest's icon member of the archive at path.
Result<std::string> readIconFromZip(const std::string& path);
// The icon of the active release of the installed v1 plugin id.
Result<std::string> PluginIcon(RegistryTransactions* host, std::string_view id);
// The icon of the staged package of token.
Result<std::string> PluginStageIcon(RegistryTransactions* host, std::string_view token);

}  // namespace zar::plugins
