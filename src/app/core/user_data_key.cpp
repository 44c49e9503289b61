// The key per-path user data is filed under in the stores beside the index.
#include <string>

#include "app/core/core.h"
#include "files/index/paths.h"

namespace zar::app {

std::string Core::userDataStoragePath(std::string_view path) {
  std::string p = files::MustSlash(path);
  if (p.empty() || p.front() != '@') return p;
  auto zp = files::ParseZarPath(p);
  if (!zp) return p;
  if (zp->Volume.empty() || zp->Volume == "home") return zp->Rel;
  return files::FormatZarPath(zp->Volume, zp->Rel);
}

}  // namespace zar::app
