#include "plugincontract/archive/tree_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/strings.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/problem/problem.h"

namespace zar::plugincontract {
namespace treefile {

// Closes the descriptor it holds on every path out of the read.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::unexpected<Error> escapes(std::string_view path) {
  return FailIssue("plugin.path_invalid", "path escapes archive root: " + base::Quote(path));
}

std::unexpected<Error> sysFailure(std::string_view what, std::string_view path, int err) {
  return Fail(Errorf("%s %q: %s", what, path, std::strerror(err)));
}

}  // namespace treefile

Result<std::string> ReadTreeFile(const std::string& dir, std::string_view path) {
  if (auto issue = CheckMemberPath(path)) return Fail(Error::Of(*issue));
  treefile::Fd at;
  at.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at.fd < 0) return treefile::sysFailure("open tree", dir, errno);
  // Each segment is opened relative to the one before and never through a link, so no
  // link placed in the tree can lead the read outside it.
  std::vector<std::string> segments = base::Split(path, "/");
  for (size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].empty() || segments[i] == ".") continue;
    bool last = i + 1 == segments.size();
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    int next = ::openat(at.fd, segments[i].c_str(), flags);
    if (next < 0) {
      int err = errno;
      if (err == ELOOP) return treefile::escapes(path);
      if (err == ENOTDIR) {
        struct stat st{};
        if (::fstatat(at.fd, segments[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          return treefile::escapes(path);
        }
      }
      return treefile::sysFailure("open", path, err);
    }
    ::close(at.fd);
    at.fd = next;
  }
  struct stat st{};
  if (::fstat(at.fd, &st) != 0) return treefile::sysFailure("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("%q is not a regular file", path));
  if (st.st_size > kMaxMemberBytes) return Fail(Errorf("%q exceeds %d bytes", path, kMaxMemberBytes));
  std::string out;
  out.reserve(size_t(st.st_size));
  char buf[65536];
  // The size seen by fstat may change under a concurrent writer; the bound is kept on
  // the bytes actually read.
  while (true) {
    ssize_t n = ::read(at.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return treefile::sysFailure("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
    if (int64_t(out.size()) > kMaxMemberBytes) return Fail(Errorf("%q exceeds %d bytes", path, kMaxMemberBytes));
  }
  return out;
}

}  // namespace zar::plugincontract
