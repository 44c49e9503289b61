#include "doctypes/ensure.h"

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "embedded/embedded.h"

namespace zar::doctypes {

Status Ensure(const std::string& root) {
  std::string_view prefix = kBuiltinTypesPrefix;
  std::string dest = base::Join(root, "_zar", "types");
  for (std::string_view path : embedded::List(prefix)) {
    auto data = embedded::Find(path);
    if (!data) return Fail(base::OsErr("open", path, ENOENT));
    std::string target = base::Join(dest, path.substr(prefix.size()));
    // Looked up without following links: a link the user put there, even a
    // dangling one, is theirs and must not be written through.
    auto info = base::Lstat(target);
    if (info) continue;
    if (!info.error().Is(base::ErrNotExist)) return Fail(info.error());
    ZAR_CHECK(base::MkdirAll(base::Dir(target), 0755));
    ZAR_CHECK(base::WriteFileAtomic(target, *data, 0644));
  }
  return {};
}

}  // namespace zar::doctypes
