#include "pathguard/pathguard.h"

#include <unistd.h>

#include <cstdlib>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"

namespace zar::pathguard {
namespace {

Result<std::string> absPath(const std::string& path) {
  if (base::IsAbs(path)) return base::Clean(path);
  char* cwd = ::getcwd(nullptr, 0);
  if (!cwd) return Fail(base::OsErr("getwd", "", errno));
  std::string dir(cwd);
  std::free(cwd);
  return base::Join(dir, path);
}

// True when path is base or lies below it.
bool within(const std::string& base_dir, const std::string& path) {
  auto rel = base::Rel(base_dir, path);
  if (!rel) return false;
  if (base::IsAbs(*rel) || *rel == ".." || base::HasPrefix(*rel, "../")) return false;
  return true;
}

}  // namespace

Result<std::string> ResolveDir(const std::string& root, std::string_view folder) {
  // Folder names are the program's own ("maps", "models"); one that climbs out of
  // .zevarizov would pass the comparison below, so it is refused outright.
  std::string name = base::Clean(folder);
  if (folder.empty() || base::IsAbs(name) || name == "." || name == ".." || base::HasPrefix(name, "../"))
    return Fail(ErrUnsafePath);
  std::string plain = ZAR_TRY(absPath(root));
  std::string real = ZAR_TRY(base::EvalSymlinks(plain));
  std::string requested = base::Join(plain, ".zevarizov", name);
  std::string expected = base::Join(real, ".zevarizov", name);

  auto resolved = base::EvalSymlinks(requested);
  if (resolved) {
    if (base::Clean(*resolved) != base::Clean(expected)) return Fail(ErrUnsafePath);
    return *resolved;
  }
  if (!resolved.error().Is(base::ErrNotExist)) return Fail(resolved.error());
  // A dangling link also reads as missing; creating through it would land at its target.
  if (base::Lstat(requested)) return Fail(ErrUnsafePath);
  auto parent = base::EvalSymlinks(base::Dir(requested));
  if (parent) {
    if (base::Clean(*parent) != base::Dir(expected)) return Fail(ErrUnsafePath);
    return base::Join(*parent, base::Base(name));
  }
  if (!parent.error().Is(base::ErrNotExist)) return Fail(parent.error());
  if (base::Lstat(base::Dir(requested))) return Fail(ErrUnsafePath);
  return expected;
}

Result<std::string> ResolveChild(const std::string& root, std::string_view folder, std::string_view child) {
  std::string name(base::TrimSpace(child));
  if (name.empty() || name == "." || name == ".." || base::IsAbs(name) || base::Base(name) != name ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return Fail(ErrUnsafePath);
  std::string dir = ZAR_TRY(ResolveDir(root, folder));
  std::string candidate = base::Join(dir, name);
  auto info = base::Lstat(candidate);
  if (!info) {
    if (info.error().Is(base::ErrNotExist)) return candidate;
    return Fail(info.error());
  }
  if (info->IsSymlink()) return Fail(ErrUnsafePath);
  std::string resolved = ZAR_TRY(base::EvalSymlinks(candidate));
  if (!within(dir, resolved)) return Fail(ErrUnsafePath);
  return candidate;
}

}  // namespace zar::pathguard
