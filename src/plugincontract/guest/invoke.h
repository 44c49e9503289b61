// One invocation of a compiled guest: a fresh instance, the operation and call
// envelope written into its memory, zar_invoke called, and the twelve functions of the
// host module zar_plugin_v1 served meanwhile (output and problem slots, the host-call
// channel, input and output blob tables). Also the host envelope encoders.
// A runtime serves one invocation at a time (its binding names one current guest
// host); invocations of different runtimes may run on different threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "plugincontract/blobs/blobs.h"

namespace zar::base {
class Context;
}  // namespace zar::base

namespace zar::wasm {
class CompiledModule;
class Runtime;
}  // namespace zar::wasm

namespace zar::plugincontract::guest {

// Answers a guest's host request (a JSON object) with a host result or host problem
// envelope (a JSON object), or fails.
using HostCallFn = std::function<Result<json::Value>(const json::Value& request)>;

struct GuestOutcome {
  int32_t Returned = 0;                // what zar_invoke returned
  std::optional<std::string> Output;   // set by output_set
  std::optional<std::string> Problem;  // set by problem_set; at most one of the two
  Blobs OutputBlobs;                   // the output blob table at the end
};

// Runs operation on a fresh instance of module. Failures of the guest end only this
// invocation: plugin.wasm_invalid or plugin.abi_unsupported issues, or plain errors for
// zar_alloc and memory-write failures.
Result<GuestOutcome> InvokeCompiledGuest(const base::Context& ctx, const std::shared_ptr<wasm::Runtime>& runtime,
                                         const wasm::CompiledModule& module, std::string_view operation,
                                         std::string_view input, const Blobs& input_blobs,
                                         const HostCallFn& handler);

// answer with _zar_host_blob_payloads set to the payload map of blobs; answer itself
// when there are none.
Result<std::string> AttachHostBlobPayloads(std::string_view answer, const Blobs& blobs);
// The compact JSON of a host request, result or problem envelope.
Result<std::string> MarshalHostEnvelope(const json::Value& envelope);

}  // namespace zar::plugincontract::guest
