// Disk primitives of the engine's file operations: a cancellable copy of a file or
// tree that never leaves half a copy, a move that falls back to copy and delete, a
// cheap fingerprint of a tree to notice outside changes, and a rename that never
// overwrites. Paths are absolute; containment checks are the caller's (names.h).
// All work runs on the caller's thread, callbacks included; no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "files/index/errors.h"

namespace zar::files {

// Progress of a copy or snapshot: bytes so far, entries finished, the source entry.
using TreeProgress = std::function<void(int64_t bytes, int64_t entries, const std::string& path)>;

// The fingerprint of a tree; compared only within one process, never stored.
struct TreeSnapshot {
  int64_t Bytes = 0;                    // sizes of entries that are neither folders nor links
  int64_t Files = 0;                    // entries that are not folders; 1 for a non-folder root
  std::array<uint8_t, 32> Signature{};  // SHA-256 over the entry lines in walk order

  bool operator==(const TreeSnapshot&) const = default;
};

// Copies src (file, link or tree) to dst, which must not exist. A failed or cancelled
// copy removes what it created; a destination that existed before is never touched.
Status CopyContext(const base::Context& ctx, const std::string& src, const std::string& dst,
                   const TreeProgress& progress = {});
// Moves src to dst without replacing dst: a rename, or (across devices, or when
// skip_rename is set) a complete copy followed by removal of src.
Status relocate(const std::string& src, const std::string& dst, bool skip_rename);
// The fingerprint of the tree at root; links are described, not followed.
Result<TreeSnapshot> SnapshotTreeContext(const base::Context& ctx, const std::string& root,
                                         const TreeProgress& progress = {});
// The Bytes of SnapshotTreeContext.
Result<int64_t> TreeSizeContext(const base::Context& ctx, const std::string& root);
// Renames src to dst, failing (base::ErrExist) when dst exists; never copies.
Status RenameNoReplace(const std::string& src, const std::string& dst);

}  // namespace zar::files
