#include "files/index/names.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "files/index/paths.h"

namespace zar::files {
namespace {

// A missing folder is reported with the package's own sentinel; anything else as the OS said.
Error notFoundOr(const Error& err) {
  if (err.Is(base::ErrNotExist)) return ErrNotFound;
  return err;
}

// The real path of p, or the errno of the failure.
std::pair<std::string, int> realPath(const std::string& p) {
  auto real = base::EvalSymlinks(p);
  if (!real) return {std::string(), base::OsCode(real.error()) != 0 ? base::OsCode(real.error()) : EIO};
  return {std::move(*real), 0};
}

// Where p lies on disk as far as it exists; nullopt when the walk climbed to stop (the
// volume folder) without finding it.
Result<std::optional<std::string>> onDisk(std::string p, std::string_view stop) {
  std::string rest;
  // As many hops as the kernel follows before it gives up with ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    auto [real, code] = realPath(p);
    if (code == 0) return std::optional<std::string>(rest.empty() ? real : base::Join(real, rest));
    // Said with the host's own path in it, this would show the caller where the project
    // lies; no such path can exist, so nothing else is worth saying.
    if (code == ENAMETOOLONG) return Fail(Errorf("%w: the path is longer than the system allows", ErrNotFound));
    if (code != ENOENT && code != ENOTDIR) return Fail(base::OsErr("realpath", p, code));
    if (p == stop || p == "/" || p.empty()) return std::optional<std::string>();
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // A dangling link: a write through it would create what it names.
      char buf[PATH_MAX];
      ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
      if (n < 0) return Fail(base::OsErr("readlink", p, errno));
      std::string text(buf, static_cast<size_t>(n));
      if (text.starts_with('/')) {
        p = std::move(text);
        continue;
      }
      // The link's own folder exists; joined resolved, a ".." of the text climbs out of
      // where the link really is, not out of the name it was reached by.
      auto [dir, dir_code] = realPath(base::Dir(p));
      if (dir_code != 0) return Fail(base::OsErr("realpath", base::Dir(p), dir_code));
      p = dir + "/" + text;
      continue;
    }
    std::string base = base::Base(p);
    rest = rest.empty() ? base : base + "/" + rest;
    p = base::Dir(p);
  }
  return Fail(base::OsErr("realpath", p, ELOOP));
}

}  // namespace

Result<std::string> ConfineToVolume(std::string_view real_root, std::string_view reserved, std::string_view abs) {
  auto found = ZAR_TRY(onDisk(std::string(abs), real_root));
  if (!found) return std::string(abs);
  std::string real = base::Clean(*found);
  if (!reserved.empty() && base::HasPathPrefix(real, reserved)) return Fail(ErrReservedPath);
  if (!WithinVolume(real_root, real)) return Fail(ErrPathEscapes);
  return real;
}

Result<std::string> ConfineEntryToVolume(std::string_view real_root, std::string_view reserved,
                                         std::string_view abs) {
  std::string clean = base::Clean(std::string(abs));
  // The volume folder has nothing above it inside the volume: it is confined as itself.
  if (clean == base::Clean(std::string(real_root))) return ConfineToVolume(real_root, reserved, clean);
  std::string parent = ZAR_TRY(ConfineToVolume(real_root, reserved, base::Dir(clean)));
  std::string entry = base::Join(parent, base::Base(clean));
  // Another volume's folder may be the project's own, where its .zevarizov is one name.
  if (!reserved.empty() && base::HasPathPrefix(entry, reserved)) return Fail(ErrReservedPath);
  return entry;
}

Result<std::string> WritableZarPath(std::string_view root, std::string_view volume, std::string_view rel) {
  std::string q = MustSlash(rel);
  if (q.empty()) return Fail(ErrProjectRoot);
  if (pathEscapes(q)) return Fail(ErrPathEscapes);
  if (volume == "home" && isReservedHomeRel(q)) return Fail(ErrReservedPath);
  std::string joined = AbsFromRel(root, q);
  if (!WithinVolume(root, joined)) return Fail(ErrPathEscapes);
  std::string real_root = ZAR_TRY(base::EvalSymlinks(std::string(root)));
  auto real_parent = base::EvalSymlinks(base::Dir(joined));
  if (!real_parent) return Fail(notFoundOr(real_parent.error()));
  if (!WithinVolume(real_root, *real_parent)) return Fail(ErrPathEscapes);
  std::string target = base::Join(*real_parent, base::Base(joined));
  // A linked folder can lead back into the project's own folder as well as out of it.
  if (volume == "home" && base::HasPathPrefix(target, base::Join(real_root, ".zevarizov")))
    return Fail(ErrReservedPath);
  return target;
}

Result<std::string> WritablePath(std::string_view root, std::string_view rel) {
  return WritableZarPath(root, "home", rel);
}

Result<std::string> WritableDir(std::string_view root, std::string_view rel) {
  std::string real_root = ZAR_TRY(base::EvalSymlinks(std::string(root)));
  if (MustSlash(rel).empty()) return real_root;
  std::string target = ZAR_TRY(WritablePath(root, rel));
  auto st = base::Stat(target);
  if (!st) return Fail(notFoundOr(st.error()));
  if (!st->IsDir()) return Fail(ErrNotDirectory);
  std::string real = ZAR_TRY(base::EvalSymlinks(target));
  if (!WithinVolume(real_root, real)) return Fail(ErrPathEscapes);
  return real;
}

Result<std::string> EnsureWritableDir(std::string_view root, std::string_view rel) {
  std::string real_root = ZAR_TRY(base::EvalSymlinks(std::string(root)));
  std::string q = MustSlash(rel);
  if (q.empty()) return real_root;
  std::string cur = real_root;
  for (const std::string& seg : base::Split(q, "/")) {
    ZAR_CHECK(ValidName(seg));
    cur = base::Join(cur, seg);
    auto st = base::Lstat(cur);
    if (!st) {
      if (!st.error().Is(base::ErrNotExist)) return Fail(st.error());
      if (::mkdir(cur.c_str(), 0755) != 0) return Fail(base::OsErr("mkdir", cur, errno));
      continue;
    }
    if (st->IsSymlink()) {
      cur = ZAR_TRY(base::EvalSymlinks(cur));
      if (!WithinVolume(real_root, cur)) return Fail(ErrPathEscapes);
      auto target = base::Stat(cur);
      if (!target) return Fail(target.error());
      if (!target->IsDir()) return Fail(ErrNotDirectory);
      continue;
    }
    if (!st->IsDir()) return Fail(ErrNotDirectory);
  }
  return cur;
}

bool windowsDevice(std::string_view name) {
  std::string stem = base::ToLowerAscii(name.substr(0, name.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
    std::string_view three = std::string_view(stem).substr(0, 3);
    return three == "com" || three == "lpt";
  }
  return false;
}

// The longest name the file systems of the platform take (NAME_MAX).
constexpr int64_t kMaxNameBytes = 255;

Status ValidName(std::string_view name) {
  if (name.empty()) return Fail(Errorf("%w: empty", ErrUnusableName));
  if (name == "." || name == "..") return Fail(Errorf("%w: %q means a directory", ErrUnusableName, name));
  if (size_t i = name.find_first_of("/\\"); i != std::string_view::npos)
    return Fail(Errorf("%w: a name cannot contain %q", ErrUnusableName, name.substr(i, 1)));
  if (size_t i = name.find_first_of(":*?\"<>|"); i != std::string_view::npos)
    return Fail(Errorf("%w: %q is not allowed on every platform", ErrUnusableName, name.substr(i, 1)));
  // Control characters are ASCII, and a byte below 0x80 never belongs to a multi-byte
  // sequence, so testing bytes gives the same answer as decoding.
  for (unsigned char b : name)
    if (b < 32 || b == 127) return Fail(Errorf("%w: control characters are not allowed", ErrUnusableName));
  if (base::TrimUnicodeSpace(name).size() != name.size())
    return Fail(Errorf("%w: leading or trailing spaces", ErrUnusableName));
  if (name.back() == '.') return Fail(Errorf("%w: a trailing dot is dropped on Windows", ErrUnusableName));
  if (windowsDevice(name))
    return Fail(Errorf("%w: %q is a reserved device name on Windows", ErrUnusableName, name));
  // Paths travel as UTF-8 text (JSON, URLs, the index): a name that is not would be
  // reported under another name than the one on disk.
  if (!base::ValidUtf8(name)) return Fail(Errorf("%w: not valid UTF-8", ErrUnusableName));
  if (static_cast<int64_t>(name.size()) > kMaxNameBytes) {
    return Fail(Errorf("%w: longer than %d bytes", ErrUnusableName, kMaxNameBytes));
  }
  return {};
}

}  // namespace zar::files
