#include "files/scan/ignore.h"

#include <algorithm>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/strings.h"

namespace zar::files {
namespace {

// The slash form of s without one leading slash; s itself when it is in that form
// already (scans ask once per pattern and entry, so the common case copies nothing).
std::string_view slashForm(std::string_view s, std::string& buf) {
  if (s.find('\\') != std::string_view::npos) {
    buf.assign(s);
    std::replace(buf.begin(), buf.end(), '\\', '/');
    s = buf;
  }
  if (!s.empty() && s[0] == '/') s.remove_prefix(1);
  return s;
}

bool hasMeta(std::string_view pattern) { return pattern.find_first_of("*?[\\") != std::string_view::npos; }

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
  std::string pattern_buf;
  std::string rel_buf;
  const std::string_view pattern = slashForm(pattern_in, pattern_buf);
  const std::string_view rel = slashForm(rel_in, rel_buf);
  if (pattern == rel) return true;
  if (pattern.size() >= 3 && base::HasSuffix(pattern, "/**")) {
    std::string_view base_dir(pattern.data(), pattern.size() - 3);
    if (rel == base_dir || (base::HasPrefix(rel, base_dir) && rel.size() > base_dir.size() &&
                            rel[base_dir.size()] == '/')) {
      return true;
    }
    // With a literal folder the glob below matches only what the prefix test took:
    // its "**" stays within one segment.
    if (!hasMeta(base_dir)) return false;
  }
  // A pattern without wildcards globs as itself: against the path and, without a
  // slash, against the last segment.
  if (!hasMeta(pattern)) return pattern.find('/') == std::string_view::npos && pattern == lastSegment(rel);
  if (glob(pattern, rel)) return true;
  if (pattern.find('/') == std::string::npos && glob(pattern, lastSegment(rel))) return true;
  if (!base::HasPrefix(pattern, "**/")) return false;
  std::string_view rest = pattern.substr(3);
  if (glob(rest, rel) || glob(rest, lastSegment(rel))) return true;
  for (size_t i = rel.find('/'); i != std::string::npos; i = rel.find('/', i + 1)) {
    if (glob(rest, rel.substr(i + 1))) return true;
  }
  return false;
}

namespace {

bool hexDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool alnum(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

}  // namespace

bool IsWriterTemporary(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return false;
  if (base::IsAtomicTempName(name)) return true;
  constexpr std::string_view kLink = ".zar-link-";
  if (name.size() == kLink.size() + 6 && name.starts_with(kLink) && alnum(name.substr(kLink.size()))) return true;
  constexpr std::string_view kNew = ".new-";
  if (name.size() > 1 + kNew.size() + 16 && hexDigits(name.substr(name.size() - 16)) &&
      name.substr(name.size() - 16 - kNew.size(), kNew.size()) == kNew) {
    return true;
  }
  return name.find(".zar-stage-") != std::string_view::npos || name.find(".zar-backup-") != std::string_view::npos;
}

IgnoreRules::IgnoreRules(const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    const std::string_view trimmed = base::TrimSpace(p);
    if (trimmed.empty()) continue;
    std::string buf;
    Rule r;
    r.pattern = std::string(slashForm(trimmed, buf));
    r.has_slash = r.pattern.find('/') != std::string::npos;
    if (r.pattern.size() >= 3 && base::HasSuffix(r.pattern, "/**") &&
        !hasMeta(std::string_view(r.pattern).substr(0, r.pattern.size() - 3))) {
      r.kind = Kind::Below;
      r.prefix = r.pattern.substr(0, r.pattern.size() - 3);
    } else if (!hasMeta(r.pattern)) {
      r.kind = Kind::Literal;
    } else {
      r.pattern = std::string(trimmed);  // as Ignored hands it to matchIgnore
    }
    rules_.push_back(std::move(r));
  }
}

bool IgnoreRules::Match(std::string_view rel_in) const {
  std::string once_buf;
  const std::string_view once = slashForm(rel_in, once_buf);
  if (once.empty()) return false;
  // matchIgnore puts the path into slash form once more; the literal rules see it so too.
  std::string twice_buf;
  const std::string_view rel = slashForm(once, twice_buf);
  for (const Rule& r : rules_) {
    switch (r.kind) {
      case Kind::Below:
        if (rel == r.pattern || rel == r.prefix ||
            (rel.size() > r.prefix.size() && base::HasPrefix(rel, r.prefix) && rel[r.prefix.size()] == '/')) {
          return true;
        }
        break;
      case Kind::Literal:
        if (rel == r.pattern || (!r.has_slash && r.pattern == lastSegment(rel))) return true;
        break;
      case Kind::Glob:
        if (matchIgnore(r.pattern, once)) return true;
        break;
    }
  }
  return false;
}

bool Ignored(std::string_view rel_in, const std::vector<std::string>& patterns) {
  std::string rel_buf;
  const std::string_view rel = slashForm(rel_in, rel_buf);
  if (rel.empty()) return false;
  for (const std::string& p : patterns) {
    std::string_view pattern = base::TrimSpace(p);
    if (pattern.empty()) continue;
    if (matchIgnore(pattern, rel)) return true;
  }
  return false;
}

}  // namespace zar::files
