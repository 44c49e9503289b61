// One event call: the call input "zar.plugin.event-call/v1" for one project event, the
// run of one event handler in its release's primary worker, and the checks of what the
// guest answers.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "plugins/events/contributions.h"
#include "plugins/host/hooks.h"

namespace zar::plugins {
class GuestCalls;  // plugins/host/guest_calls.h
}

namespace zar::plugins::events {

inline constexpr size_t kMaxEventPayloadBytes = 65536;
inline constexpr size_t kMaxEventResultBytes = size_t{8} << 20;

// The checked call input for the event.
Result<std::string> buildEventCallInput(const ProjectEvent& event);
// No error when input is JSON satisfying "zar.plugin.event-call/v1".
Status validateEventCallInput(std::string_view schema_root, std::string_view input);
// No error when output is an acknowledgement or a job request by its contract schema.
Status validateEventResultOutput(std::string_view schema_root, std::string_view output);
// No error when result is a result envelope with an output that validateEventResultOutput
// accepts. Takes no lock.
Status validateEventResultLocked(std::string_view result);

struct EventCallResult {
  std::string Result;  // the guest's checked answer
  std::string CallID;
};

// Delivers the event to the contribution: the input is built and checked before any
// worker starts, then the entry point runs on the release's primary worker, refused at
// once when that worker is busy. Errors of the invocation are mapped (mapInvokeError).
// The caller must hold no host lock; host calls of the guest go back into host.
Result<EventCallResult> invokeEvent(GuestCalls& host, const base::Context& ctx, const EventContribution& contribution,
                                    const ProjectEvent& event);

}  // namespace zar::plugins::events
