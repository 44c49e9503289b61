// Folder nodes of listings and folder searches, and the path helpers that fill them.
// DirNode is a plain value; the functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace zar::files {

// One folder with the statistics of the file records anywhere below it.
struct DirNode {
  std::string Name;  // last path segment
  std::string Path;  // the folder as a volume path
  int64_t Files = 0;
  int64_t Links = 0;  // managed link files among Files
  int64_t Bytes = 0;
  std::string Permissions;  // file-system facts, filled by the engine
  std::optional<base::Time> Modified;
  std::optional<base::Time> Created;
  std::string Symlink;
};

// True when the trimmed query is non-empty and the lower-cased path contains it lower-cased.
bool PathMatches(std::string_view path, std::string_view query);
// The last segment of the slash-cleaned path (the whole text without a '/').
std::string baseName(std::string_view path);
// Credits a file of the volume-relative path rel to every ancestor folder that has a node.
void addAncestorStats(std::map<std::string, DirNode*, std::less<>>& nodes, std::string_view rel, int64_t size,
                      bool link);

}  // namespace zar::files
