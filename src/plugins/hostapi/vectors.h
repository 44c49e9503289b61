// project.vectors.read and project.vectors.manage: the gate between a guest and the
// engine's vector indexes. "list" and "search" are answered here through the host's
// index and search readers; every other operation of a capability's set is checked
// (its set, the calling user's capability for a manage operation, a 64 KiB input) and
// forwarded to the host's vector operation service. Every answer is bounded at 4 MiB
// of encoded JSON. No state and no lock of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "plugins/runtime/host_answer.h"

namespace zar::plugins {
struct EngineServices;
}  // namespace zar::plugins

namespace zar::plugins::hostapi {

// The largest encoded input a forwarded vector operation takes, and the largest answer.
inline constexpr size_t kMaxVectorInputBytes = 65536;
inline constexpr size_t kMaxVectorAnswerBytes = 4194304;

// ctx with a copy of the signed-in user's capabilities attached, so that every plugin
// invocation a request starts carries them into its host calls. The plugin route guard
// calls it once it has checked the route's own capability.
base::Context WithVectorCallerCapabilities(const base::Context& ctx, const std::vector<std::string>& capabilities);
// Whether the caller of ctx may run the manage operation: true without attached
// capabilities (the command line, services, events); otherwise the operation's user
// capability ("models", "write" or "vectors") must be among them, compared exactly.
bool vectorCallerAllowed(const base::Context& ctx, std::string_view operation);

// The answer to a project.vectors.read request (the whole decoded request).
Result<runtime::HostCallAnswer> dispatchProjectVectorsReadHostCall(const EngineServices& services,
                                                                   const base::Context& ctx,
                                                                   std::string_view operation,
                                                                   const json::Value& request);
// The answer to a project.vectors.manage request.
Result<runtime::HostCallAnswer> dispatchProjectVectorsManageHostCall(const EngineServices& services,
                                                                     const base::Context& ctx,
                                                                     std::string_view operation,
                                                                     const json::Value& request);
// One operation forwarded to the vector operation service under capability.
Result<runtime::HostCallAnswer> dispatchVectorOperation(const EngineServices& services,
                                                        const base::Context& ctx,
                                                        std::string_view capability, std::string_view operation,
                                                        const json::Value& input);

}  // namespace zar::plugins::hostapi
