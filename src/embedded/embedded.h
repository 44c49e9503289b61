// Data files carried inside the executable (schemas, built-in types, the default
// layout, the browser interface), addressed by their path in the source tree,
// such as "defaults/types/note/type.toml". Read-only and safe from any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace zar::embedded {

// The bytes of one file, or nothing when no such file was embedded.
std::optional<std::string_view> Find(std::string_view path);
// The paths that begin with prefix, in byte order ("defaults/types/" lists every type file).
std::vector<std::string_view> List(std::string_view prefix);

}  // namespace zar::embedded
