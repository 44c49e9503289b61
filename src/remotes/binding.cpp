// How a binding maps local paths to remote keys and back. All pure.
#include <algorithm>

#include "base/strings.h"
#include "files/index/paths.h"
#include "remotes/records.h"

namespace zar::remotes {

namespace {

constexpr std::string_view kFile = "file";
constexpr std::string_view kFolder = "folder";
constexpr std::string_view kProjectFolder = ".zevarizov";

}  // namespace

std::string normalizePrefix(std::string_view prefix) {
  std::string s(prefix);
  std::replace(s.begin(), s.end(), '\\', '/');
  const size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of('/');
  return s.substr(b, e - b + 1);
}

std::string JoinPublicURL(std::string_view base, std::string_view key) {
  std::string_view b = base::TrimSpace(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  if (b.empty()) return {};
  const std::string k = normalizePrefix(key);
  if (k.empty()) return std::string(b);
  return std::string(b) + "/" + k;
}

std::string Binding::RelPath() const { return files::MustSlash(files::VolumeRelPath(*this)); }

bool Binding::Covers(std::string_view path) const {
  const std::string p = files::MustSlash(path);
  const std::string rel = RelPath();
  if (p.empty() || rel.empty()) return false;
  if (Kind == kFile) return p == rel;
  if (Kind == kFolder) return p.size() > rel.size() + 1 && p.starts_with(rel) && p[rel.size()] == '/';
  return false;
}

std::optional<std::string> Binding::RemoteKey(std::string_view path) const {
  if (!Covers(path)) return std::nullopt;
  const std::string p = files::MustSlash(path);
  const std::string prefix = normalizePrefix(Prefix);
  std::string part;
  if (Kind == kFile) {
    part = files::LastSegment(p);
  } else {
    part = p.substr(RelPath().size() + 1);
  }
  if (prefix.empty()) return part;
  if (part.empty()) return prefix;
  return prefix + "/" + part;
}

std::optional<std::string> Binding::LocalPath(std::string_view key) const {
  std::string rest = normalizePrefix(key);
  if (rest.empty()) return std::nullopt;
  const std::string prefix = normalizePrefix(Prefix);
  if (!prefix.empty()) {
    if (rest == prefix || !rest.starts_with(prefix + "/")) return std::nullopt;
    rest.erase(0, prefix.size() + 1);
  }
  if (rest.empty()) return std::nullopt;
  for (size_t start = 0;;) {
    const size_t slash = rest.find('/', start);
    const std::string_view seg =
        std::string_view(rest).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // A ".zevarizov" folder at any depth would be read as a project's own settings by
    // every command run inside it: a remote never supplies one.
    if (seg.empty() || seg == "." || seg == ".." || seg == kProjectFolder) return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::string rel = RelPath();
  if (Kind == kFile) {
    if (rest == files::LastSegment(rel)) return rel;
    return std::nullopt;
  }
  if (Kind == kFolder) {
    std::string candidate = rel + "/" + rest;
    if (Covers(candidate)) return candidate;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zar::remotes
