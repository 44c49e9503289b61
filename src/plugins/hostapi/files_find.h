// project.files.find: one page of the engine's word search over the project's file
// index, with a narrow query and paging. No state and no lock of its own.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "plugins/runtime/host_answer.h"

namespace zar::plugins {
struct EngineServices;
}  // namespace zar::plugins

namespace zar::plugins::hostapi {

// The answer to a project.files.find request (the whole decoded request): its input's
// "q", "limit" (1 to 100, default 25), "offset" (0 to 1,000,000) and "volume" checked,
// then the host's search reader called. Every refusal is a problem answer.
Result<runtime::HostCallAnswer> dispatchProjectFilesFindHostCall(const EngineServices& services,
                                                                 const base::Context& ctx,
                                                                 std::string_view operation,
                                                                 const json::Value& request);

}  // namespace zar::plugins::hostapi
