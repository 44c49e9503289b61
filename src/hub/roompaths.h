// The path rules of a room: what a changeset operation may name. Shared by the hub,
// which refuses a changeset that breaks them before it takes a revision number, and by
// the members, which check again before writing. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hub/operation.h"

namespace zar::hub {

// The clean relative slash form of a room path; refuses blank, absolute and climbing paths.
Result<std::string> NormalizeRoomPath(std::string_view p);
// Refuses any operation whose path or rename source is unsafe or names .zevarizov.
Status ValidateChangesetPaths(const std::vector<Operation>& operations);

}  // namespace zar::hub
