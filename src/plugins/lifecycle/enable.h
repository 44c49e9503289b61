// Enabling and disabling a plugin's active release. Each holds the host lock for its
// checks, the re-verification of the stored archive and its compare-and-swap save, and
// releases it before it calls into the runtime, the service scheduler, the job queue
// and the inspector stores, which take it themselves; a caller must not hold it. A
// refusal before the save leaves the registry as it was; a failure after the save is
// returned while the saved state stays. A null host answers "plugin.not_found"
// "plugins not loaded".
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugincontract/manifest/grants.h"
#include "plugins/host/records.h"
#include "plugins/host/registry.h"

namespace zar::plugins {

class LifecycleHost;  // plugins/host/lifecycle_host.h

// Turns the approved active release (content_digest) of the plugin id into the running
// one: "enabled", its stored archive checked again, one worker started, its package
// runtimes warmed, its services scheduled and "plugin.enabled" emitted. A release that
// shares its version text with another release, or was installed as a repack, needs
// acknowledge_version_repacked. An empty actor is "operator".
Result<Record> PluginEnable(LifecycleHost* host, std::string_view id, std::string_view content_digest,
                            std::string_view actor, bool acknowledge_version_repacked);

// Moves the plugin to "installed-disabled" and ends everything it runs: its services,
// unfinished jobs, workers and bridge sessions, its inspector and executable-inspection
// rows, then emits "plugin.disabled". A quarantined or already disabled plugin is
// returned as it is, with nothing written. When the jobs file cannot record the
// cancelled jobs, that error is returned once the rest has run; the disable stays.
Result<Record> PluginDisable(LifecycleHost* host, std::string_view id, std::string_view content_digest,
                             std::string_view actor);

// The capabilities granted to the release of content_digest: those stored on that
// release, else the entry's grants when they name it, else none. Scopes are not carried.
std::vector<plugincontract::manifest::GrantEntry> grantsForRelease(std::string_view content_digest,
                                                                   const RegistryPlugin& entry);

}  // namespace zar::plugins
