// Package-private text helpers of zar::files shared by its units: the extension rule
// every name test uses and Unicode white-space trimming. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace zar::files {

// The lower-cased extension of the last path element: from its last '.' to the end,
// the backwards search stopping at '/' or '\'; "" when there is no dot.
std::string lowerExt(std::string_view name);
// s without Unicode white space (Go's unicode.IsSpace) at either end.
std::string_view trimSpace(std::string_view s);

}  // namespace zar::files
