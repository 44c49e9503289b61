// Volume paths: the one parser and formatter of "@<volume>/<rel>" names, the stored
// form, the canonical slash form of relative paths, containment tests, prefix
// rewrites and the lexical mapping to folders on disk. Nothing here touches the disk
// or resolves links (the write checks in names.h do). Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fsutil.h"
#include "files/index/errors.h"

namespace zar::files {

// One volume as the resolver sees it: its id ("home" for the project folder) and
// its absolute folder on disk.
struct VolumeRoot {
  std::string ID;
  std::string Path;

  bool operator==(const VolumeRoot&) const = default;
};

// A parsed volume path: the volume id and the relative path in slash form.
struct ZarPath {
  std::string Volume;
  std::string Rel;
};

// A volume path mapped onto the disk.
struct ResolvedPath {
  std::string Abs;
  std::string Volume;
  std::string Rel;
};

// The canonical slash form: '\' as '/', no "." elements, no repeated or trailing '/',
// no leading "./" and one leading '/' dropped; the volume root is "".
std::string MustSlash(std::string_view path);
// The slash-form path from root to abs, lexically; may begin with "..".
Result<std::string> RelSlash(std::string_view root, std::string_view abs);
// rel joined to root and cleaned; no containment check (pair it with WithinVolume).
std::string AbsFromRel(std::string_view root, std::string_view rel);
// True when abs is root or lies below it, lexically.
bool WithinVolume(std::string_view root, std::string_view abs);
// The entry at abs itself (a link not followed); a missing one is ErrNotFound, so the
// caller's answer names no path of the server.
Result<base::FileInfo> LstatFound(const std::string& abs);

// The volume id and relative path of an input ("", bare, "@vol" or "@vol/rel").
Result<ZarPath> ParseZarPath(std::string_view text);
// The absolute path of text among roots (the first root with the id wins).
Result<ResolvedPath> ResolvePath(const std::vector<VolumeRoot>& roots, std::string_view text);
// "@<volume>/<rel>", or "@<volume>" for an empty rel; an empty volume is "home".
std::string FormatZarPath(std::string_view volume, std::string_view rel);
// No error when text may be stored (not empty, not absolute, not climbing out).
Status ValidateStoredZarPath(std::string_view text);
// The stored form "@<volume>[/<rel>]" of any accepted input.
Result<std::string> PersistZarPath(std::string_view text);
// An '@' text in slash form, or a bare text as a home volume path.
std::string ZarHomePath(std::string_view text);
// A bare text as a home volume path; an '@' text is returned untouched.
std::string zarPathKey(std::string_view text);
// text with its "@old" volume prefix moved to "@new"; home paths are never moved.
std::string RewriteZarVolumePrefix(std::string_view text, std::string_view old_id, std::string_view new_id);
// The relative folder that holds the entry (the index's parent column).
std::string IndexParent(std::string_view text);

// The part after the last slash: the name of the entry the path names, the whole
// path when it has no slash.
std::string LastSegment(std::string_view path);
// The lexical parent folder in slash form; "" at the top.
std::string ParentDir(std::string_view path);
// True when path is folder or lies below it; the empty folder holds everything.
bool InsideTree(std::string_view folder, std::string_view path);
// path with a leading folder old_prefix replaced by new_prefix.
std::string RewritePath(std::string_view path, std::string_view old_prefix, std::string_view new_prefix);

// The relative part of a record's Path (any type with Volume and Path text fields,
// such as the index's Record).
template <class R>
std::string VolumeRelPath(const R& rec) {
  if (!rec.Path.empty() && rec.Path[0] == '@') {
    if (auto p = ParseZarPath(rec.Path)) return std::move(p->Rel);
  }
  return rec.Path;
}

// A copy of the record whose Path is in '@' form (bare rows come from older writers).
template <class R>
R HydrateRecordPath(const R& rec) {
  R out = rec;
  if (out.Path.empty() || out.Path[0] != '@') out.Path = FormatZarPath(out.Volume, out.Path);
  return out;
}

// Package-internal tests shared by the path, write and read checks.
// True when the slash form of text climbs out ("..", "../x", "a/../..").
bool pathEscapes(std::string_view text);
// True when the slash form of text is ".zevarizov" or lies below it.
bool isReservedHomeRel(std::string_view text);
// True for another project's ".zevarizov" inside a non-home volume (scanner, watcher).
bool SkipForeignZevarizov(std::string_view volume, std::string_view rel);
// True for "/..." or any text holding ':' (a drive or URL); '@' texts never.
bool isOSAbsolutePath(std::string_view text);

}  // namespace zar::files
