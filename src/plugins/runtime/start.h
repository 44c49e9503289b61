// Starting and stopping the workers of one plugin, with the runtime state the registry
// shows for it ("starting", "ready", or none). The host's startRuntimeWorkers and
// stopRuntime run these under its runtime-start lock and hand in the registry and
// archive access as hooks. Neither may be called with the host lock held: the hooks
// take it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "plugins/runtime/supervisor.h"

namespace zar::plugins::runtime {

// The most a release's guest module may take when it is read for its workers.
inline constexpr size_t kMaxGuestModuleBytes = size_t{64} << 20;

struct RuntimeHooks {
  // Publishes the plugin's runtime state; "" removes it (the host's setRuntimeState).
  std::function<Status(std::string_view plugin_id, std::string_view state)> SetRuntimeState;
  // The guest module of that release, read from its stored archive (at most
  // kMaxGuestModuleBytes), or nothing when its manifest names no runtime module.
  std::function<Result<std::optional<std::string>>(std::string_view plugin_id, std::string_view content_digest)>
      ReleaseModule;
  // Ends the plugin's browser-bridge sessions and file handles. The browser-bridge
  // coordinator does not exist yet, so the host leaves this empty until it does.
  std::function<void(std::string_view plugin_id)> OnDisable;
};

// Has target workers of the release run: nothing when they already do; otherwise
// "starting", the workers (none when the release has no runnable guest module), then
// "ready". A failure after "starting" publishes the empty state and is returned.
Status startRuntimeWorkers(const base::Context& ctx, runtimeSupervisor& supervisor, std::string_view executable,
                           std::string_view plugin_id, std::string_view content_digest, int target,
                           const RuntimeHooks& hooks);

// Stops and forgets every worker of the plugin, ends its bridge sessions and publishes
// the empty runtime state.
void stopRuntime(runtimeSupervisor& supervisor, std::string_view plugin_id, const RuntimeHooks& hooks);

}  // namespace zar::plugins::runtime
