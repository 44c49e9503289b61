// Changing the active release of an installed plugin: an update to a verified stage, or
// a rollback to a release the registry still records. Neither deletes an older release.
// Each holds the host lock from its checks to its rebuilt records and again for the
// returned record; it releases the lock only to stop the plugin's runtime and recompute
// search text (a caller must not hold it). A refusal up to and including a failed save
// leaves registry.json as it was and removes a stored archive the call created; after
// the save the new active release is final and a later failure is returned as it is.
// A null host answers "plugin.not_found" "plugins not loaded".
#pragma once

#include <string_view>

#include "base/error.h"
#include "plugins/host/records.h"

namespace zar::plugins {

class LifecycleHost;  // plugins/host/lifecycle_host.h

// Makes the stage of token a new release of the plugin id and its active one, leaving
// the plugin "installed-disabled" with its workers stopped: the release needs its own
// approval, grants and enabling. The previous release keeps its approval and grants. A
// stage whose version text is that of a recorded release needs
// acknowledge_version_repacked. An empty actor is "operator".
Result<Record> PluginUpdate(LifecycleHost* host, std::string_view id, std::string_view token,
                            std::string_view archive_digest, std::string_view content_digest, std::string_view actor,
                            bool acknowledge_version_repacked);

// Makes the recorded release of target_digest active again with the approval and
// grants recorded for it, leaving the plugin "approved" and not enabled. An empty actor
// is "operator".
Result<Record> PluginRollback(LifecycleHost* host, std::string_view id, std::string_view target_digest,
                              std::string_view actor);

}  // namespace zar::plugins
