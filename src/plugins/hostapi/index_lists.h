// project.index.hash-groups and project.index.media-list: the duplicate groups and the
// media library of the project's file index, one page at a time, through the host's
// index readers. Both are read-only and never touch files; every answer is bounded at
// 4 MiB of encoded JSON and refused, not cut, above it. No state and no lock of their
// own; the engine's readers take the engine's locks.
#pragma once

#include <cstddef>
#include <optional>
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

// The largest encoded answer of the index listings.
inline constexpr size_t kMaxIndexAnswerBytes = 4194304;

// The volume ids of an "exclude_volumes" value (null pointer: the member is absent):
// absent or null gives none; an array of at most 32 texts of 1 to 128 bytes, each
// equal to itself trimmed, gives those in order; anything else is invalid (nothing).
std::optional<std::vector<std::string>> hashPageExcludes(const json::Value* value);

// The answer to a project.index.hash-groups request (the whole decoded request).
Result<runtime::HostCallAnswer> dispatchProjectIndexHashGroupsHostCall(const EngineServices& services,
                                                                       const base::Context& ctx,
                                                                       std::string_view operation,
                                                                       const json::Value& request);
// The answer to a project.index.media-list request (the whole decoded request).
Result<runtime::HostCallAnswer> dispatchProjectIndexMediaListHostCall(const EngineServices& services,
                                                                      const base::Context& ctx,
                                                                      std::string_view operation,
                                                                      const json::Value& request);

}  // namespace zar::plugins::hostapi
