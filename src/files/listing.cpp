// Path helpers of the folder nodes.
#include "files/listing.h"

#include "base/strings.h"
#include "base/unicode.h"
#include "files/paths.h"

namespace zar::files {

bool PathMatches(std::string_view path, std::string_view query) {
  std::string_view q = base::TrimSpace(query);
  if (q.empty()) return false;
  return base::ToLowerString(path).find(base::ToLowerString(q)) != std::string::npos;
}

std::string baseName(std::string_view path) {
  std::string p = MustSlash(path);
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

void addAncestorStats(std::map<std::string, DirNode*, std::less<>>& nodes, std::string_view rel, int64_t size,
                      bool link) {
  if (nodes.empty()) return;
  for (size_t end = rel.rfind('/'); end != std::string_view::npos && end > 0; end = rel.rfind('/', end - 1)) {
    auto it = nodes.find(rel.substr(0, end));
    if (it == nodes.end()) continue;
    DirNode* n = it->second;
    n->Files += 1;
    n->Bytes += size;
    if (link) n->Links += 1;
  }
}

}  // namespace zar::files
