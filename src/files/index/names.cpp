#include "files/index/names.h"

#include <sys/stat.h>

#include <cerrno>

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

}  // namespace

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
  return base::Join(*real_parent, base::Base(joined));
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
