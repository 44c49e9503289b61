#include "plugins/runtime/start.h"

#include <cstdint>
#include <span>

#include "plugincontract/guest/module.h"

namespace zar::plugins::runtime {

namespace {

Status publishRuntimeState(const RuntimeHooks& hooks, std::string_view plugin_id, std::string_view state) {
  if (!hooks.SetRuntimeState) return {};
  return hooks.SetRuntimeState(plugin_id, state);
}

// A module the child would accept: readable sections and the guest surface.
bool runnableGuest(std::string_view module) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(module.data()), module.size());
  auto surface = plugincontract::guest::ScanGuestWASM(bytes);
  return surface && plugincontract::guest::ValidateGuestSurface(surface->Exports, surface->Imports).empty();
}

}  // namespace

Status startRuntimeWorkers(const base::Context& ctx, runtimeSupervisor& supervisor, std::string_view executable,
                           std::string_view plugin_id, std::string_view content_digest, int target,
                           const RuntimeHooks& hooks) {
  if (supervisor.Running(plugin_id, content_digest) >= target) return {};
  ZAR_CHECK(publishRuntimeState(hooks, plugin_id, "starting"));
  auto started = [&]() -> Status {
    if (!hooks.ReleaseModule) return Fail("plugin runtime: no release module reader");
    std::optional<std::string> module = ZAR_TRY(hooks.ReleaseModule(plugin_id, content_digest));
    if (module && runnableGuest(*module)) {
      ZAR_CHECK(supervisor.Start(ctx, executable, plugin_id, content_digest, *module, target));
    }
    return publishRuntimeState(hooks, plugin_id, "ready");
  }();
  if (!started) {
    (void)publishRuntimeState(hooks, plugin_id, "");
    return started;
  }
  return {};
}

void stopRuntime(runtimeSupervisor& supervisor, std::string_view plugin_id, const RuntimeHooks& hooks) {
  supervisor.StopPlugin(plugin_id);
  if (hooks.OnDisable) hooks.OnDisable(plugin_id);
  (void)publishRuntimeState(hooks, plugin_id, "");
}

}  // namespace zar::plugins::runtime
