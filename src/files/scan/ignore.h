// The ignore rules of a scan: the `ignore` patterns of the [scan] settings tested
// against slash paths relative to a volume root. Purely textual (the disk is never
// consulted). Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zar::files {

// Whether some pattern of the list matches rel; the root ("") is never ignored.
bool Ignored(std::string_view rel, const std::vector<std::string>& patterns);

// Whether one pattern matches rel (exact, "dir/**", whole glob, last segment, "**/").
bool matchIgnore(std::string_view pattern, std::string_view rel);

}  // namespace zar::files
