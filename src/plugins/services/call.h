// One service call: the call input "zar.plugin.service-call/v1" for one phase of one
// service, the run of the phase's entry point in the release's primary worker, and the
// checks of what the guest answers. The only caller is the service scheduler, which
// gives the times, the missed-tick count and the shutdown reason. Nothing is recorded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "plugins/services/contributions.h"

namespace zar::plugins {
class GuestCalls;      // plugins/host/guest_calls.h
class RegistryReader;  // plugins/host/registry_reader.h
}

namespace zar::plugins::services {

// The arguments of one call beside the plugin, the service and the phase.
struct ServiceCallArgs {
  std::string OccurredAt;  // RFC 3339; the schema checks every time and the reason
  int64_t MissedTicks = 0;  // written only for "tick" and only above 0
  std::string ServeStartedAt;
  std::string EnabledAt;
  std::string Reason;  // written only when non-empty
  // The shutdown call of the drain of a plugin being disabled: the one call that is not
  // refused because the plugin is no longer enabled.
  bool ForDisableDrain = false;
};

// What service calls ask of the plugin host, handed over when it makes its scheduler:
// the registry the service is resolved in, and the calls into the release's guest.
struct ServiceParts {
  RegistryReader& registry;
  GuestCalls& guests;
};

struct ServiceCallResult {
  std::string Result;  // the guest's checked answer
  std::string CallID;
};

// Whether phase is one of "startup", "tick", "health" and "shutdown", exactly.
bool isServicePhase(std::string_view phase);
// The checked call input; "plugin.invalid_input" "unknown service phase" first.
Result<std::string> buildServiceCallInput(std::string_view phase, const ServiceCallArgs& args);
// No error when input is JSON satisfying "zar.plugin.service-call/v1".
Status validateServiceCallInput(std::string_view input);
// The phase's entry point of the service, trimmed; a phase the service lacks is refused
// with its own text.
Result<std::string> servicePhaseEntrypoint(std::string_view phase, const ServiceContribution& service);
// No error when output satisfies "zar.plugin.service-result/v1".
Status validateServiceResultOutput(std::string_view output);
// No error when result is a result envelope whose output validateServiceResultOutput
// accepts. Touches no host state.
Status validateServiceResultLocked(std::string_view result, const ServiceContribution& service);

// The call of the resolved service: input and entry point are checked before any worker
// starts, then one worker runs for the release and the entry point runs on its primary
// worker, refused at once while that worker is busy. Errors of the invocation are
// mapped (mapInvokeError). The caller must hold no host lock.
Result<ServiceCallResult> invokeService(GuestCalls& host, const base::Context& ctx, const ServiceContribution& service,
                                        std::string_view phase, const ServiceCallArgs& args);

// Resolves the plugin's service under the host lock (released at once), then checks the
// phase, then calls it; null parts answer "plugins not loaded". The caller must hold no
// host lock.
Result<ServiceCallResult> PluginInvokeService(const ServiceParts* parts, const base::Context& ctx,
                                              std::string_view plugin_id, std::string_view service_id,
                                              std::string_view phase, const ServiceCallArgs& args);

}  // namespace zar::plugins::services
