// The durable side of the CRDT documents of a project, in .zevarizov/crdt: the
// project's actor id, and for each note opened as a document its saved bytes (the
// sidecar, "<key>.am") beside a stamp of the note file as it was when they were written
// ("<key>.stamp"). A stale stamp tells the next open that the file changed outside the
// CRDT path. Moves and copies of notes carry their sidecars along.
//
// Plain functions over files: no state, no locks. Each file is replaced whole through a
// temporary and a rename, so two writers of one key never leave a torn file (the later
// rename wins).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace zar::crdt {

inline const Sentinel ErrNotProjectRelative{"crdt: path is not project-relative"};
inline const Sentinel ErrNoSidecar{"crdt: no sidecar"};

// What a note file looked like when its sidecar was written. The zero stamp (no stamp
// file) describes no file.
struct Stamp {
  int64_t Size = 0;
  base::Time Modified;  // UTC, nanoseconds

  bool IsZero() const { return Size == 0 && Modified.IsZero(); }
  bool operator==(const Stamp&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("size", &Stamp::Size), Field("modified", &Stamp::Modified));
  }
};

// root/.zevarizov/crdt
std::string Dir(std::string_view root);
// Dir(root)/actor
std::string ActorPath(std::string_view root);
// The key's ".am" and ".stamp" files; ErrNotProjectRelative for a refused key.
Result<std::string> BlobPath(std::string_view root, std::string_view key);
Result<std::string> StampPath(std::string_view root, std::string_view key);
// The key in slash form, lexically cleaned; empty, ".", a key climbing out and one
// holding a zero byte are ErrNotProjectRelative.
Result<std::string> cleanRel(std::string_view key);

// The project's actor id: the stored one when it is at least 32 hexadecimal digits
// (kept in its own form), else 32 new lowercase digits, stored.
Result<std::string> EnsureActor(std::string_view root);
bool isHex(std::string_view s);

// The key's saved document; ErrNoSidecar when there is none.
Result<std::string> ReadBlob(std::string_view root, std::string_view key);
// Writes the key's sidecar, then its stamp; a refused key writes nothing.
Status WriteBlob(std::string_view root, std::string_view key, std::string_view bytes, const Stamp& stamp);
// The key's stamp; the zero stamp when there is no stamp file.
Result<Stamp> ReadStamp(std::string_view root, std::string_view key);
// The size and modification instant of a file.
Stamp FileStamp(const base::FileInfo& info);
// True when the stamp does not describe the file (a zero stamp never does).
bool Stale(const Stamp& stamp, const base::FileInfo& info);

// Moves (move set) or copies the sidecars of from to to: one key, or with is_dir every
// key at or below the folder from. The first failure stops it; what was done stays.
Status RewritePaths(std::string_view root, std::string_view from, std::string_view to, bool is_dir, bool move);
// Moves or copies one key's sidecar and stamp. A sidecar already at to belongs to no
// note (the file operation refused an existing destination), so it is replaced, or
// removed when from has none.
Status rewriteOne(std::string_view root, std::string_view from, std::string_view to, bool move);
// Removes one key's sidecar and stamp, or with is_dir those of every key at or below
// the folder key; missing files are no error.
Status RemoveSidecars(std::string_view root, std::string_view key, bool is_dir);

}  // namespace zar::crdt
