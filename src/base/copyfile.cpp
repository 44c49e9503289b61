#include "base/copyfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/oserror.h"

namespace zar::base {

Status CopyFile(const std::string& dst, const std::string& src) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(OsErr("open", src, errno));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Fail(OsErr("open", dst, e));
  }
  std::optional<Error> first;
  char buf[1 << 16];
  while (!first) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) first = OsErr("read", src, errno);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n && !first;) {
      ssize_t w = ::write(out, buf + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) first = OsErr("write", dst, errno);
      if (w > 0) off += w;
    }
  }
  ::close(in);
  if (::close(out) != 0 && !first) first = OsErr("close", dst, errno);
  if (first) return Fail(*first);
  return {};
}

}  // namespace zar::base
