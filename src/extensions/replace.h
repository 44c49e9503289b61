// Replacing one of the package's own files whole: a new temporary file named by the
// file's kind (".registry-", ".link-") in the target folder, written, synced and renamed
// over the target, so a reader or a crash sees the old file or the new one, never a mix.
// Safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::extensions {

// base::WriteFileAtomicAt of name in the folder dir through dir/<prefix><random>.tmp,
// with exactly mode. The temporary file is removed on every failure; the target is
// untouched then.
Status replaceFile(const std::string& dir, std::string_view name, std::string_view prefix, std::string_view data,
                   mode_t mode);

}  // namespace zar::extensions
