#include "extensions/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"

namespace zar::extensions {

Status replaceFile(const std::string& dir, std::string_view name, std::string_view prefix, std::string_view data,
                   mode_t mode) {
  const std::string target = base::Join(dir, name);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = base::Join(dir, std::string(prefix) + base::AtomicTempSuffix() + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(base::OsErr("open", tmp, errno));
  auto abandon = [&](std::string_view op, int code) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(base::OsErr(op, tmp, code));
  };
  // Set explicitly: the creation mode is narrowed by the process umask.
  if (::fchmod(fd, mode) != 0) return abandon("chmod", errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Without it a crash soon after the rename can leave an empty file in the old one's place.
  if (::fsync(fd) != 0) return abandon("fsync", errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return abandon("close", errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon("rename", errno);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // Makes the new name itself durable; a folder some file systems cannot sync is left as it is.
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace zar::extensions
