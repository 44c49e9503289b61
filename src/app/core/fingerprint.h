// Content versions of files: "sha256:" and the 64 lower-case hex digits of the bytes'
// SHA-256, the value binary transactions, editing and read snapshots compare. Hashing
// streams through one 64 KiB buffer; no file is read whole. Free functions, no locks,
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fsutil.h"

namespace zar::app {

// A file changed between its description and the end of its read.
inline const Sentinel ErrFileChanged{"file changed on disk since it was read"};

// The version of the whole content of the open file fd, read from its start.
Result<std::string> fingerprint(const base::Context& ctx, int fd);
// The version of the regular file at path, refusing (ErrFileChanged) a file that is
// replaced or changes in size or time while it is read, and anything but a regular
// file, a symbolic link included (files::ErrNotRegular). A missing file gives the
// system's not-found error (Is(base::ErrNotExist)).
Result<std::string> fingerprintPath(const base::Context& ctx, const std::string& path);
// Equal sizes and equal modification instants.
bool sameFileVersion(const base::FileInfo& a, const base::FileInfo& b);
// "sha256:" followed by exactly 64 hex digits of either case.
bool validBinaryVersion(std::string_view v);

}  // namespace zar::app
