// Copying one file's bytes into another, for the engines that stage a caller's file in
// a private folder. Stateless.
#pragma once

#include <string>

#include "base/error.h"

namespace zar::base {

// src's bytes copied into dst, created or truncated with mode 0666 (less the umask);
// the error of closing dst, or the first error before it. Both are closed on every way out.
Status CopyFile(const std::string& dst, const std::string& src);

}  // namespace zar::base
