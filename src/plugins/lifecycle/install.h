// Installing a verified stage as the first release of a new plugin, and the operator's
// approval of the active release. Both hold the host lock for their whole run (a caller
// must not hold it) and change the registry only through its compare-and-swap save, so
// a refused call leaves the registry as it was and removes a stored archive it created.
// A null host answers "plugin.not_found" "plugins not loaded".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "plugincontract/schema/documents.h"
#include "plugins/host/records.h"
#include "plugins/host/registry.h"
#include "plugins/lifecycle/staging.h"

namespace zar::plugins {

class RegistryTransactions;  // plugins/host/registry_transactions.h

inline constexpr size_t kMaxActorBytes = 256;
inline constexpr size_t kMaxApprovalNoteBytes = 4096;

// Called with the stored archive's path once an install has written it, before the
// registry row that owns it is saved: where the crash tests stop the process. Unset in
// the program.
inline std::function<void(const std::string& archive)> installBoundaryHook;

// The stage of token as a new plugin: its archive stored under a fresh name and an entry
// "installed-disabled" with one release. Both digests are the ones the operator saw.
Result<Record> PluginInstall(RegistryTransactions* host, std::string_view token, std::string_view archive_digest,
                             std::string_view content_digest);

// Approves the active release (content_digest) of the plugin id: "approved", with the
// approval on the entry and on that release. An empty actor is "operator".
Result<Record> PluginApprove(RegistryTransactions* host, std::string_view id, std::string_view content_digest,
                             std::string_view actor, std::string_view note);

// The registry entry an install creates for stage at the time at; manifest gives the
// private-state versions.
RegistryPlugin newInstalledPlugin(const Stage& stage, const plugincontract::schema::Document& manifest,
                                  const std::string& at);

}  // namespace zar::plugins
