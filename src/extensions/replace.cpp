#include "extensions/replace.h"

#include <fcntl.h>

#include <cerrno>

#include "base/fd.h"
#include "base/fsutil.h"
#include "base/oserror.h"

namespace zar::extensions {

Status replaceFile(const std::string& dir, std::string_view name, std::string_view prefix, std::string_view data,
                   mode_t mode) {
  base::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return Fail(base::OsErr("open", dir, errno));
  return base::WriteFileAtomicAt(folder.Get(), std::string(name), data, mode, prefix);
}

}  // namespace zar::extensions
