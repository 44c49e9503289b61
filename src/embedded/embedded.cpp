#include "embedded/embedded.h"

#include <algorithm>

#include "embedded/embedded_table.h"

namespace zar::embedded {

namespace {
// The generator writes rows sorted by path, so lookups are binary searches.
const Entry* first() { return kEntries; }
const Entry* last() { return kEntries + kEntryCount; }
}  // namespace

std::optional<std::string_view> Find(std::string_view path) {
  auto it = std::lower_bound(first(), last(), path,
                             [](const Entry& e, std::string_view p) { return std::string_view(e.path) < p; });
  if (it == last() || std::string_view(it->path) != path) return std::nullopt;
  return std::string_view(it->begin, static_cast<size_t>(it->end - it->begin));
}

std::vector<std::string_view> List(std::string_view prefix) {
  std::vector<std::string_view> out;
  auto it = std::lower_bound(first(), last(), prefix,
                             [](const Entry& e, std::string_view p) { return std::string_view(e.path) < p; });
  for (; it != last() && std::string_view(it->path).starts_with(prefix); ++it) out.emplace_back(it->path);
  return out;
}

}  // namespace zar::embedded
