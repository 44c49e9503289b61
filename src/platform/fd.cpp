#include "platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"

namespace zar::platform {

Result<PipeEnds> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(base::OsErr("pipe", "", errno));
  return PipeEnds{Fd(fds[0]), Fd(fds[1])};
}

Result<std::string> ReadAll(const Fd& fd, std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", "", errno));
    }
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > limit)
      return Fail(Errorf("read: more than %d bytes", limit));
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Status WriteAll(const Fd& fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd.Get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("write", "", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace zar::platform
