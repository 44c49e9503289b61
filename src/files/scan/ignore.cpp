#include "files/scan/ignore.h"

#include <algorithm>

#include "base/pathutil.h"
#include "base/strings.h"

namespace zar::files {
namespace {

std::string toSlashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

void dropLeadingSlash(std::string& s) {
  if (!s.empty() && s[0] == '/') s.erase(0, 1);
}

// A malformed pattern never glob-matches.
bool glob(std::string_view pattern, std::string_view name) {
  Result<bool> m = base::Match(pattern, name);
  return m.has_value() && *m;
}

std::string_view lastSegment(std::string_view rel) {
  while (rel.size() > 1 && rel.back() == '/') rel.remove_suffix(1);
  if (rel == "/") return rel;
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

bool matchIgnore(std::string_view pattern_in, std::string_view rel_in) {
  std::string pattern = toSlashes(pattern_in);
  std::string rel = toSlashes(rel_in);
  dropLeadingSlash(pattern);
  dropLeadingSlash(rel);
  if (pattern == rel) return true;
  if (pattern.size() >= 3 && base::HasSuffix(pattern, "/**")) {
    std::string_view base_dir(pattern.data(), pattern.size() - 3);
    if (rel == base_dir || (base::HasPrefix(rel, base_dir) && rel.size() > base_dir.size() &&
                            rel[base_dir.size()] == '/')) {
      return true;
    }
  }
  if (glob(pattern, rel)) return true;
  if (pattern.find('/') == std::string::npos && glob(pattern, lastSegment(rel))) return true;
  if (!base::HasPrefix(pattern, "**/")) return false;
  std::string_view rest = std::string_view(pattern).substr(3);
  if (glob(rest, rel) || glob(rest, lastSegment(rel))) return true;
  for (size_t i = rel.find('/'); i != std::string::npos; i = rel.find('/', i + 1)) {
    if (glob(rest, std::string_view(rel).substr(i + 1))) return true;
  }
  return false;
}

bool Ignored(std::string_view rel_in, const std::vector<std::string>& patterns) {
  std::string rel = toSlashes(rel_in);
  dropLeadingSlash(rel);
  if (rel.empty()) return false;
  for (const std::string& p : patterns) {
    std::string_view pattern = base::TrimSpace(p);
    if (pattern.empty()) continue;
    if (matchIgnore(pattern, rel)) return true;
  }
  return false;
}

}  // namespace zar::files
