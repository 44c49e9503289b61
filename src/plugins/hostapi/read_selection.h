// The read selection of one invocation: the canonical project paths its guest may read
// through project.files.read-selected, bound to the call id of its call envelope. A
// binding lives in the invocation's context, is never changed once attached and may be
// read by any number of concurrent host calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace zar::plugins::hostapi {

// "@<volume>/<rel>" for a path ParseZarPath accepts with a non-empty relative part;
// nothing for any other (a volume root can never be read).
std::optional<std::string> canonicalHostReadPath(std::string_view path);

// ctx with the paths that have a canonical form bound to call_id (trimmed). An inner
// binding hides an outer one.
base::Context withHostReadSelection(const base::Context& ctx, std::string_view call_id,
                                    const std::vector<std::string>& paths);

// True when ctx's binding has a non-empty call id equal to call_id (trimmed, case
// kept) and holds the canonical form of path.
bool hostReadSelectionAllows(const base::Context& ctx, std::string_view call_id, std::string_view path);

// The paths an action input names: its "path" when a text (even an empty one), then
// each text element of its "paths" array in order. Input that is not a JSON object
// names none.
std::vector<std::string> hostReadSelectionPathsFromActionInput(std::string_view input);
std::vector<std::string> hostReadSelectionPathsFromParsedInput(const json::Value& input);

}  // namespace zar::plugins::hostapi
