// Rewrites of the paths stored in every vector index of a project when the project's
// path form changes: once from bare relative paths to the volume form, and whenever a
// volume is renamed. Each index is rewritten in one transaction; a run stops at the
// first failing index, and the indexes before it stay rewritten. The caller serialises
// these with every other writer of the indexes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::vectors {

inline const Sentinel ErrHomeRename{"home volume cannot be renamed"};
inline const Sentinel ErrVolumeUnchanged{"volume id unchanged"};

// The number a migration reports over the indexes handled, and the error that stopped
// it, if any (the number then covers the indexes before the failing one).
struct PathCount {
  int64_t Count = 0;
  Status status;
};

// Bare source paths of every index to the home volume form; Count is the rows changed.
PathCount MigrateBarePaths(const std::string& root);
// Source paths of volume old_id moved to new_id in every index; Count is the number of
// matching paths. The home volume and an unchanged id are refused before any index opens.
PathCount RewriteZarVolumePrefix(const std::string& root, std::string_view old_id, std::string_view new_id);
// The source paths of volume id over every index; the home volume is refused.
PathCount CountZarVolumePaths(const std::string& root, std::string_view id);

}  // namespace zar::vectors
