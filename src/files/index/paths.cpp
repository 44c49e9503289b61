#include "files/index/paths.h"

#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace zar::files {
namespace {

constexpr std::string_view kHome = "home";
constexpr std::string_view kReserved = ".zevarizov";

bool pathStartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// RelSlash step 2 applied to a platform-form relative path.
std::string slashRel(std::string_view rel) {
  std::string s = base::ToSlash(rel);
  std::string_view v = s;
  if (pathStartsWith(v, "./")) v.remove_prefix(2);
  if (v == ".") return {};
  std::string c = base::Clean(v);
  return c == "." ? std::string() : c;
}

}  // namespace

std::string MustSlash(std::string_view path) {
  std::string s = base::ToSlash(path);
  std::string_view v = s;
  if (pathStartsWith(v, "./")) v.remove_prefix(2);
  if (pathStartsWith(v, "/")) v.remove_prefix(1);
  if (v.empty() || v == ".") return {};
  // Most paths arrive clean: then the slashed copy is the answer.
  if (base::IsClean(v)) {
    if (v.size() == s.size()) return s;
    return std::string(v);
  }
  std::string c = base::Clean(v);
  return c == "." ? std::string() : c;
}

Result<std::string> RelSlash(std::string_view root, std::string_view abs) {
  auto rel = base::Rel(root, abs);
  if (!rel) return Fail(rel.error());
  return slashRel(*rel);
}

std::string AbsFromRel(std::string_view root, std::string_view rel) {
  // Joined as text so a root of "/" or a rel with a leading '/' never loses the root.
  return base::Join(root, rel);
}

bool WithinVolume(std::string_view root, std::string_view abs) {
  // Clean absolute paths, the usual ones, need no relative path made: abs lies within
  // root when root is abs or a whole-element prefix of it, and what follows does not
  // read as climbing out once backslashes count as slashes.
  if (!root.empty() && root[0] == '/' && !abs.empty() && abs[0] == '/' && base::IsClean(root) && base::IsClean(abs)) {
    if (abs == root) return true;
    std::string_view rest;
    if (root == "/") rest = abs.substr(1);
    else if (abs.size() > root.size() && abs.compare(0, root.size(), root) == 0 && abs[root.size()] == '/') {
      rest = abs.substr(root.size() + 1);
    } else {
      return false;
    }
    return !(rest == ".." || (rest.size() > 2 && rest.compare(0, 2, "..") == 0 && (rest[2] == '/' || rest[2] == '\\')));
  }
  auto rel = base::Rel(root, abs);
  if (!rel) return false;
  std::string s = base::ToSlash(*rel);
  return !(s == ".." || pathStartsWith(s, "../"));
}

Result<base::FileInfo> LstatFound(const std::string& abs) {
  auto info = base::Lstat(abs);
  if (!info && info.error().Is(base::ErrNotExist)) return Fail(ErrNotFound);
  return info;
}

bool pathEscapes(std::string_view text) {
  std::string q = MustSlash(text);
  return q == ".." || pathStartsWith(q, "../") || q.find("/../") != std::string::npos;
}

bool isReservedHomeRel(std::string_view text) {
  std::string q = MustSlash(text);
  std::string_view first = std::string_view(q).substr(0, q.find('/'));
  return first == kReserved;
}

bool SkipForeignZevarizov(std::string_view volume, std::string_view rel) {
  if (volume.empty() || volume == kHome) return false;
  return isReservedHomeRel(rel);
}

bool isOSAbsolutePath(std::string_view text) {
  if (pathStartsWith(text, "@")) return false;
  if (pathStartsWith(text, "/")) return true;
  return text.find(':') != std::string_view::npos;
}

Result<ZarPath> ParseZarPath(std::string_view text) {
  std::string_view t = base::TrimUnicodeSpace(text);
  if (t.empty()) return ZarPath{std::string(kHome), {}};
  if (t[0] == '@') {
    std::string_view rest = t.substr(1);
    size_t slash = rest.find('/');
    std::string_view id = rest.substr(0, slash);
    if (rest.empty() || id.empty()) return Fail(ErrInvalidZarPath);
    std::string rel = slash == std::string_view::npos ? std::string() : MustSlash(rest.substr(slash + 1));
    if (pathEscapes(rel)) return Fail(ErrPathEscapes);
    return ZarPath{std::string(id), std::move(rel)};
  }
  std::string rel = MustSlash(t);
  if (pathEscapes(rel)) return Fail(ErrPathEscapes);
  return ZarPath{std::string(kHome), std::move(rel)};
}

Result<ResolvedPath> ResolvePath(const std::vector<VolumeRoot>& roots, std::string_view text) {
  auto parsed = ParseZarPath(text);
  if (!parsed) return Fail(parsed.error());
  const VolumeRoot* root = nullptr;
  for (const VolumeRoot& r : roots) {
    if (r.ID == parsed->Volume) {
      root = &r;
      break;
    }
  }
  if (!root) return Fail(Errorf("%w: %s", ErrUnknownVolume, parsed->Volume));
  std::string abs = AbsFromRel(root->Path, parsed->Rel);
  if (!WithinVolume(root->Path, abs)) return Fail(ErrPathEscapes);
  if (parsed->Volume == kHome && isReservedHomeRel(parsed->Rel)) return Fail(ErrReservedPath);
  return ResolvedPath{std::move(abs), std::move(parsed->Volume), std::move(parsed->Rel)};
}

std::string FormatZarPath(std::string_view volume, std::string_view rel) {
  std::string out = "@";
  out += volume.empty() ? kHome : volume;
  std::string r = MustSlash(rel);
  if (!r.empty()) {
    out += '/';
    out += r;
  }
  return out;
}

Status ValidateStoredZarPath(std::string_view text) {
  std::string_view t = base::TrimUnicodeSpace(text);
  if (t.empty() || isOSAbsolutePath(t)) return Fail(ErrInvalidStoredZarPath);
  if (t[0] == '@') {
    auto parsed = ParseZarPath(t);
    if (!parsed) return Fail(parsed.error());
    return {};
  }
  if (pathEscapes(t)) return Fail(ErrPathEscapes);
  return {};
}

Result<std::string> PersistZarPath(std::string_view text) {
  std::string_view t = base::TrimUnicodeSpace(text);
  ZAR_CHECK(ValidateStoredZarPath(t));
  if (t[0] == '@') {
    auto parsed = ParseZarPath(t);
    if (!parsed) return Fail(parsed.error());
    return FormatZarPath(parsed->Volume, parsed->Rel);
  }
  return FormatZarPath(kHome, MustSlash(t));
}

std::string ZarHomePath(std::string_view text) {
  std::string q = MustSlash(text);
  if (pathStartsWith(q, "@")) return q;
  return FormatZarPath(kHome, q);
}

std::string zarPathKey(std::string_view text) {
  if (pathStartsWith(text, "@")) return std::string(text);
  return FormatZarPath(kHome, text);
}

std::string LastSegment(std::string_view path) {
  size_t cut = path.rfind('/');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string ParentDir(std::string_view path) {
  std::string q = MustSlash(path);
  size_t i = q.rfind('/');
  if (i == std::string::npos || i == 0) return {};
  q.resize(i);
  return q == "." ? std::string() : q;
}

std::string IndexParent(std::string_view text) {
  if (pathStartsWith(text, "@")) {
    if (auto p = ParseZarPath(text)) return ParentDir(p->Rel);
  }
  return ParentDir(text);
}

bool InsideTree(std::string_view folder, std::string_view path) {
  std::string f = MustSlash(folder);
  if (f.empty()) return true;
  std::string p = MustSlash(path);
  return p == f || (pathStartsWith(p, f) && p.size() > f.size() && p[f.size()] == '/');
}

std::string RewritePath(std::string_view path, std::string_view old_prefix, std::string_view new_prefix) {
  std::string p = MustSlash(path);
  std::string o = MustSlash(old_prefix);
  std::string n = MustSlash(new_prefix);
  if (o.empty() || p.empty()) return p;
  if (p == o) return n;
  if (pathStartsWith(p, o) && p.size() > o.size() && p[o.size()] == '/') {
    std::string_view rest = std::string_view(p).substr(o.size());
    if (!n.empty()) return n + std::string(rest);
    return MustSlash(rest.substr(1));
  }
  return p;
}

std::string RewriteZarVolumePrefix(std::string_view text, std::string_view old_id, std::string_view new_id) {
  std::string_view o = old_id.empty() ? kHome : old_id;
  std::string_view n = new_id.empty() ? kHome : new_id;
  if (o == kHome) return std::string(text);
  return RewritePath(text, "@" + std::string(o), "@" + std::string(n));
}

}  // namespace zar::files
