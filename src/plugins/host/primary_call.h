// The one invocation that event and service calls make: on the release's primary worker
// only, refused at once when that worker runs another invocation, never waited for.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zar::plugins {

class GuestCalls;  // plugins/host/guest_calls.h

inline constexpr size_t kMaxPrimaryCallResultBytes = size_t{8} << 20;

struct PrimaryCallResult {
  std::string Body;  // the guest's answer, at most 8 MiB
  std::string CallID;
};

// Has one worker run for the release and checks that its guest module is runnable
// (the verdict kept per content digest, so a module is read and scanned once):
// "plugin.wasm_invalid" with no_module when the manifest names no module. The caller
// must hold no host lock.
Status ensurePrimaryWorker(GuestCalls& host, std::string_view plugin_id, std::string_view content_digest,
                           std::string_view no_module);
// Runs entry with input wrapped in a call envelope of a new call id on the primary
// worker, the guest's host calls answered by the host. Errors are mapped
// (mapInvokeError); an answer over 8 MiB is "plugin.limit_exceeded". The caller must
// hold no host lock.
Result<PrimaryCallResult> invokePrimaryWorker(GuestCalls& host, const base::Context& ctx, std::string_view plugin_id,
                                              std::string_view content_digest, std::string_view entry,
                                              std::string_view input);

// The "output" member of a "zar.plugin.result/v1" answer, encoded again as JSON; each
// fault is refused with its own text, an output over 8 MiB as "plugin.limit_exceeded".
// The envelope's other members are not looked at.
Result<std::string> resultEnvelopeOutput(std::string_view result);

}  // namespace zar::plugins
