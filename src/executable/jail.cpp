#include "executable/jail.h"

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "files/index/paths.h"

namespace zar::executable {

Result<std::string> JailRole(std::string_view raw_root, std::string_view raw_rel) {
  std::string root(base::TrimUnicodeSpace(raw_root));
  if (root.empty()) return Fail(ErrArtifactRoleRefused);
  std::string rel(base::TrimUnicodeSpace(base::ToSlash(raw_rel)));
  if (rel.empty()) return Fail(base::ErrNotExist);
  if (rel.front() == '/') return Fail(ErrArtifactEscapes);
  std::string clean = base::Clean(rel);
  if (clean == ".." || base::HasPrefix(clean, "../") || clean == "." || clean == "/" ||
      clean.find("/../") != std::string::npos) {
    return Fail(ErrArtifactEscapes);
  }
  std::string joined = base::Join(root, clean);
  if (!files::WithinVolume(root, joined)) return Fail(ErrArtifactEscapes);
  auto real_root = base::EvalSymlinks(root);
  if (!real_root) {
    return Fail(real_root.error().Is(base::ErrNotExist) ? base::ErrNotExist : ErrArtifactRoleRefused);
  }
  auto real = base::EvalSymlinks(joined);
  if (!real) return Fail(real.error().Is(base::ErrNotExist) ? base::ErrNotExist : ErrArtifactEscapes);
  if (!files::WithinVolume(*real_root, *real)) return Fail(ErrArtifactEscapes);
  return *real;
}

}  // namespace zar::executable
