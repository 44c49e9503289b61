// The host's staging operations: stage an upload, look a stage up, refresh its trust
// verdict. Staging and lookups run without the host lock (staging takes it only to
// reload the host's trust store); the refresh holds it from after the token test to its
// return. A null host answers "plugin.not_found" "plugins not loaded".
#pragma once

#include <string_view>

#include "base/error.h"
#include "plugins/lifecycle/staging.h"

namespace zar::plugins {

class RegistryTransactions;  // plugins/host/registry_transactions.h

// Stages one archive read from reader (an upload body, a local file, a download).
Result<Stage> PluginStage(RegistryTransactions* host, const StageReader& reader);
// The stored stage of token, when it has not expired; the stage lookup of install,
// update, development install and the stage icon.
Result<Stage> PluginInspect(RegistryTransactions* host, std::string_view token);
// The stage with its signatures evaluated again against the reloaded trust store.
Result<Stage> PluginRefreshStageInspect(RegistryTransactions* host, std::string_view token);
// Removes the stage of token, by the caller that staged it: an install or update that
// failed, or the operator. "plugin.stage_not_found" when there is none.
Status PluginDropStage(RegistryTransactions* host, std::string_view token);

}  // namespace zar::plugins
