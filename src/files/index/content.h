// Bounded content reads and file facts: one window of a file with a byte limit chosen
// by the kind of file, the file opened for ranged serving, creation times and the
// facts listings show for folders. Reads given a volume root refuse symbolic links
// that lead out of it. Every call opens and closes its own file; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fsutil.h"
#include "base/timefmt.h"
#include "files/index/errors.h"
#include "platform/fd.h"

namespace zar::files {

inline constexpr int64_t kLargeReadLimit = 33554432;   // media, lab snapshots, .swf
inline constexpr int64_t kNormalReadLimit = 2097152;   // everything else
inline constexpr int64_t kDefaultReadWindow = 262144;  // a request without a length

// One window of a file.
struct Content {
  std::string Rel;    // the caller's path in slash form
  std::string Type;   // "application/vnd.zar.link+json" for managed links, else MIME(Rel)
  std::string Data;   // the bytes read
  base::Time Modified;
  int64_t Offset = 0;  // where the window begins, after clamping
  int64_t Length = 0;  // bytes in Data
  int64_t Size = 0;    // size of the whole file
  bool Truncated = false;  // more bytes follow than the window could take
};

// A file opened for serving ranges; the caller owns and closes it.
struct ServeFile {
  platform::Fd File;
  base::FileInfo Info;
};

// What listings show of a folder entry.
struct DirStat {
  std::string Permissions;  // low nine mode bits, at least four octal digits ("0755")
  base::Time Modified;
  std::optional<base::Time> Created;
  std::optional<std::string> Symlink;  // the link's target text, for a symbolic link
};

// True for a ".d64ira" name (letter case ignored).
bool IsLabSnapshot(std::string_view name);
// The byte limit of a read of name: kLargeReadLimit or kNormalReadLimit.
int64_t ContentReadLimit(std::string_view name);
// A window of the file rel of the volume at root; a link leading out of the volume
// is refused with ErrPathEscapes.
Result<Content> ReadContent(std::string_view root, std::string_view rel, int64_t offset, int64_t length);
// A window of abs, already resolved by the caller; when volume_root is given, the
// file actually opened must lie inside it with links resolved.
Result<Content> ReadContentAt(std::string_view abs, std::string_view rel, int64_t offset, int64_t length,
                              std::string_view volume_root = {});
// abs opened for reading with its status; folders are refused. volume_root as for ReadContentAt.
Result<ServeFile> OpenForServeAt(std::string_view abs, std::string_view volume_root = {});
// The creation time of path (statx birth time), or nothing where the file system
// keeps none or the file cannot be asked.
std::optional<base::Time> birthTime(const std::string& path, const base::FileInfo& st);
// The facts of the entry at abs without following a final link, or nothing.
std::optional<DirStat> ReadDirStat(const std::string& abs);

// Which entry a path named when it was asked: the device and inode number.
struct EntryIdentity {
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  bool operator==(const EntryIdentity&) const = default;
};
// ReadDirStat's facts with the entry's identity and whether it is a real folder (not a
// link to one).
struct EntryFacts {
  DirStat Stat;
  EntryIdentity ID;
  bool IsDir = false;
};
std::optional<EntryFacts> ReadEntryFacts(const std::string& abs);

// Sets the Permissions, Modified, Created and Symlink fields of a listing node (the
// listings' DirNode) from st; nothing changes when st is empty.
template <class Node>
void ApplyDirStat(Node* node, std::optional<DirStat> st) {
  if (!node || !st) return;
  node->Permissions = std::move(st->Permissions);
  node->Modified = st->Modified;
  if (st->Created) node->Created = *st->Created;
  if (st->Symlink) node->Symlink = std::move(*st->Symlink);
}

// ApplyDirStat with the facts of the entry at abs; a missing node, empty path or
// unreadable entry changes nothing.
template <class Node>
void FillDirStat(Node* node, const std::string& abs) {
  if (!node || abs.empty()) return;
  ApplyDirStat(node, ReadDirStat(abs));
}

}  // namespace zar::files
