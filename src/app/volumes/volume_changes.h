// Plain helpers of the engine's volume changes: the folder and id checks that run
// before the main lock is taken, the root overlap rule and the shard key of a newly
// added sharded volume. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::app {

// The folder must exist ("volume path %q does not exist") and be a directory ("volume
// path %q is not a directory"); other failures of the status call pass unchanged.
Status requireVolumeDir(std::string_view folder);
// Both ids trimmed: "home" on either side is reserved, the new id must pass the id
// rule and differ from the old one.
Status validateVolumeRename(std::string_view id, std::string_view new_id);
// True when the cleaned roots are equal byte for byte or one lies strictly inside the other.
bool volumeRootsOverlap(std::string_view a, std::string_view b);
// True when path lies strictly below root by the relative-path test.
bool withinVolumeRoot(std::string_view root, std::string_view path);
// "v-" and 24 lowercase hex digits of random bytes; the time in nanoseconds when the
// random source fails.
std::string newVolumeIndexKey();

}  // namespace zar::app
