// Reading one file of an extracted package tree by a path taken from the package itself
// (an inventory entry, a manifest member). Such a path is the package's claim, so it is
// opened below the tree with no way out: no "..", no symbolic link leading outside, only
// a regular file, and never more than one member's bound. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::plugincontract {

// The bytes of the file at the package path below the tree directory dir. A path that is
// not a clean relative member path, or that leaves the tree through a symbolic link, gives
// the member-path issue "plugin.path_invalid"; a file that is not regular or is larger
// than kMaxMemberBytes is refused; other failures are plain errors naming path.
Result<std::string> ReadTreeFile(const std::string& dir, std::string_view path);

// A descriptor for reading the file at the relative path below the open directory dirfd,
// or -1 with errno set; EXDEV or ELOOP when the path would leave the directory (through
// "..", an absolute link or a link pointing above it). The caller checks the file's type.
int OpenFileBelow(int dirfd, const std::string& path);

}  // namespace zar::plugincontract
