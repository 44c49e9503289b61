// Unpacking a package archive into a private tree, and the guest-import check run on
// such a tree. Used by staging, its refresh, and the re-inspection of an installed
// archive. Each call works on its own paths; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace zar::plugins {

// Bytes copied per member at most: one past the member bound, which the archive scan
// has already applied to the declared sizes.
inline constexpr int64_t kMaxExtractedMemberBytes = 67108864 + 1;

// Every file member of the ZIP at archive written below tree (folders 0700, files 0600,
// created exclusively), in central-directory order. An entry climbing out of the tree
// gives "plugin.path_invalid" "path escapes archive root: %q".
Status extractStagedTree(const std::string& archive, const std::string& tree);

// Refuses a tree whose runtime.module imports something a guest may not import
// ("plugin.wasm_import_invalid"); a module path leaving the tree gives
// "plugin.path_invalid". Other surface faults (a missing export) pass here.
Status rejectForbiddenWASMImports(const std::string& tree);

}  // namespace zar::plugins
