// Reads of one file below an extracted package tree that cannot leave the tree: the
// tree's own checks never member-path-check every text a manifest or inventory names,
// so each read does it. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::plugincontract {

// The bytes of the regular file at the member path below dir. A path that is not a
// clean relative member path, or that meets a symbolic link on the way, gives the
// "plugin.path_invalid" issue "path escapes archive root: %q" (or the member-path issue
// of the name); a file over the one-member bound is refused without being read whole.
Result<std::string> ReadTreeFile(const std::string& dir, std::string_view path);

}  // namespace zar::plugincontract
