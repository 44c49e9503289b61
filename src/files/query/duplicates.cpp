// Duplicate groups by content hash.
#include "files/query/duplicates.h"

#include <algorithm>
#include <map>

namespace zar::files {

std::vector<DupGroup> SameHashGroups(const std::vector<Record>& records) {
  std::map<std::string_view, std::vector<const Record*>> by_hash;
  for (const Record& r : records) {
    // A link (either kind) points at content another record already stands for.
    if (r.Symlink || r.LinkOK || r.Hash.empty()) continue;
    by_hash[r.Hash].push_back(&r);
  }
  std::vector<DupGroup> out;
  for (auto& [hash, members] : by_hash) {
    if (members.size() < 2) continue;
    std::sort(members.begin(), members.end(), [](const Record* a, const Record* b) { return a->Path < b->Path; });
    DupGroup g;
    g.Hash = std::string(hash);
    g.Size = members.front()->Size;
    g.Count = static_cast<int>(members.size());
    g.Files.reserve(members.size());
    for (const Record* m : members) g.Files.push_back(*m);
    out.push_back(std::move(g));
  }
  std::sort(out.begin(), out.end(), [](const DupGroup& a, const DupGroup& b) {
    if (a.Size != b.Size) return a.Size > b.Size;
    return a.Hash < b.Hash;
  });
  return out;
}

}  // namespace zar::files
