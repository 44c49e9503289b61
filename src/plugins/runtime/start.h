// Starting and stopping the workers of one plugin, with the runtime state the registry
// shows for it ("starting", "ready", or none). The host's startRuntimeWorkers and
// stopRuntime run these under its runtime-start lock and hand in the registry and
// archive access as hooks. Neither may be called with the host lock held: the hooks
// take it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zar::plugins::runtime {

class runtimeSupervisor;

// The most a release's guest module may take when it is read for its workers.
inline constexpr size_t kMaxGuestModuleBytes = size_t{64} << 20;

// Where a release's package archive lies and which member is its guest module ("" when
// the manifest names none).
struct RuntimePaths {
  std::string Archive;
  std::string Module;
};

struct RuntimeHooks {
  // Publishes the plugin's runtime state; "" removes it (the host's setRuntimeState).
  std::function<Status(std::string_view plugin_id, std::string_view state)> SetRuntimeState;
  // The archive and module member of the release (the host's runtimePaths).
  std::function<Result<RuntimePaths>(std::string_view plugin_id, std::string_view content_digest)> Paths;
  // Ends the plugin's browser-bridge sessions and file handles.
  std::function<void(std::string_view plugin_id)> OnDisable;
};

// The guest module member of the archive (at most kMaxGuestModuleBytes), only when its
// size and SHA-256 are those the archive's inventory lists for it: the inventory is
// what the content digest and the signatures cover, so no child gets bytes that were
// changed after the release was approved. Otherwise "plugin.member_tampered" "member
// %q does not match inventory"; read failures as readZIPMemberBounded gives them.
Result<std::string> readInventoriedModule(const std::string& archive_path, const std::string& module_path);

// The guest memory limit of the release in 64 KiB pages: the manifest's
// runtime.memory_mib times 16, or 0 when the manifest sets none or cannot be read.
uint32_t guestMemoryPages(const std::string& archive_path);

// Whether the child would take module: its sections read and its guest surface passes.
bool guestModuleRunnable(std::string_view module);

// Has count workers of the release run: nothing (and no state written) when they
// already do; otherwise "starting", the workers (none when the release has no runnable
// guest module), then "ready". A failure after "starting" publishes the empty state and
// is returned; the workers started before it stay.
Status startRuntimeWorkers(const base::Context& ctx, runtimeSupervisor& supervisor, std::string_view plugin_id,
                           std::string_view content_digest, int count, const RuntimeHooks& hooks);

// Stops and forgets every worker of the plugin, ends its bridge sessions and publishes
// the empty runtime state.
void stopRuntime(runtimeSupervisor& supervisor, std::string_view plugin_id, const RuntimeHooks& hooks);

}  // namespace zar::plugins::runtime
