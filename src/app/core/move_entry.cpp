#include "app/core/move_entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/context.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "files/index/tree.h"

namespace zar::app {

Status moveEntry(const std::string& src, const std::string& dst, bool same_volume) {
  if (same_volume) {
    Status st = files::RenameNoReplace(src, dst);
    if (st) return {};
    if (base::OsCode(st.error()) != EXDEV) return st;
  }
  // Copying cannot be interrupted: a half-made copy would only have to be removed again.
  ZAR_CHECK(files::CopyContext(base::Context::Background(), src, dst));
  if (auto st = base::RemoveAll(src); !st) {
    return Fail(Errorf("%w: %s was copied to %s and both remain: %w", ErrSourceLeftBehind, src, dst, st.error()));
  }
  return {};
}

Status writeNewFile(const std::string& abs, std::string_view data, mode_t mode) {
  int fd = ::open(abs.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(base::OsErr("open", abs, errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error err = base::OsErr("write", abs, n < 0 ? errno : EIO);
      ::close(fd);
      ::unlink(abs.c_str());
      return Fail(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(base::OsErr("close", abs, errno));
  return {};
}

}  // namespace zar::app
