// Development releases: a verified stage installed, or made the plugin's new active
// release, and brought in one call to the approved, granted and enabled state with one
// worker running, marked with a development profile. Approval and grants are given in
// the actor's name ("local-dev" when empty) and the grants are exactly the manifest's
// requests. A development release never lifts a quarantine, and its stored archive is
// checked again before it is enabled. Refusals before the save leave registry.json as
// it was and remove a stored archive the call created; the stage stays. A null host
// answers "plugin.not_found" "plugins not loaded".
#pragma once

#include <mutex>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "plugins/host/lifecycle_host.h"
#include "plugins/host/records.h"

namespace zar::plugins {

class LifecycleHost;  // plugins/host/lifecycle_host.h

inline constexpr std::string_view kDevActor = "local-dev";
inline constexpr std::string_view kDevApprovalNote = "local dev";

// The stage of token as a development release of the plugin its manifest names: a new
// plugin is installed first, another release of a known plugin becomes a development
// update, and the active release itself is only finalized. The caller must not hold
// the host lock.
Result<Record> PluginDev(LifecycleHost* host, std::string_view token, std::string_view archive_digest,
                         std::string_view content_digest, std::string_view actor);

// The stage of token as the new active release of the known plugin id, enabled at once:
// the previous release keeps its approval and grants and its runtime is stopped before
// one worker of the new release starts. The caller must not hold the host lock.
Result<Record> PluginDevUpdate(LifecycleHost* host, std::string_view id, std::string_view token,
                               std::string_view archive_digest, std::string_view content_digest,
                               std::string_view actor);

// Brings the recorded release content_digest of the plugin id in the host's registry
// copy to the approved, granted and enabled state with the development profile, and
// starts one worker when it was not enabled yet. The caller holds lock (on the host's
// `mu`); it is released only around the worker start and the calls after it.
Result<Record> finalizeDevRelease(LifecycleHost& host, base::MutexLock& lock, std::string_view id,
                                  std::string_view content_digest, std::string_view actor) REQUIRES(host.Mutex());

}  // namespace zar::plugins
