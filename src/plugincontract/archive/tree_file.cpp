#include "plugincontract/archive/tree_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/fd.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/problem/problem.h"

namespace zar::plugincontract {
namespace treefile {
namespace {

std::unexpected<Error> escapes(std::string_view path) {
  return FailIssue("plugin.path_invalid", "path escapes archive root: " + base::Quote(path));
}

// O_NONBLOCK keeps a FIFO planted in the tree from stalling the open; the type test
// after it refuses the FIFO anyway.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// The kernel resolves the whole path beneath the tree: a symbolic link may move within
// it but never above it, and an absolute link target counts as leaving.
int openBeneath(int dirfd, const std::string& path) {
  struct open_how how {};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename or mount anywhere on the machine raced the kernel's check of the
  // walk, and the call may be made again.
  int fd = -1;
  for (int attempt = 0; attempt < 64; ++attempt) {
    fd = static_cast<int>(::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how));
    if (fd >= 0 || errno != EAGAIN) break;
  }
  return fd;
}

// Without openat2 (an old kernel or a filter refusing it) links are not followed at
// all: each segment is opened on its own with O_NOFOLLOW. The archive scan refuses link
// members, so an extracted tree holds none of its own.
int openSegmentBySegment(int dirfd, std::string_view path) {
  int at = ::dup(dirfd);
  if (at < 0) return -1;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    std::string seg(path.substr(start, last ? std::string_view::npos : slash - start));
    start = last ? path.size() : slash + 1;
    if (seg.empty() || seg == ".") {
      if (last) {
        errno = EISDIR;
        ::close(at);
        return -1;
      }
      continue;
    }
    const int flags = last ? (kOpenFlags | O_NOFOLLOW) : (O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
    int next = ::openat(at, seg.c_str(), flags);
    const int saved = errno;
    ::close(at);
    if (next < 0) {
      // A link where a folder was expected reads as "not a directory"; either way it is
      // a link the walk will not follow.
      errno = (saved == ENOTDIR && !last) ? ELOOP : saved;
      return -1;
    }
    if (last) return next;
    at = next;
  }
}

}  // namespace
}  // namespace treefile

int OpenFileBelow(int dirfd, const std::string& path) {
  int fd = treefile::openBeneath(dirfd, path);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    fd = treefile::openSegmentBySegment(dirfd, path);
    // The walk reports a link it would not follow as ELOOP, like the kernel's own
    // refusal to leave.
    if (fd < 0 && errno == ELOOP) errno = EXDEV;
  }
  return fd;
}

Result<std::string> ReadTreeFile(const std::string& dir, std::string_view path) {
  using namespace treefile;
  if (auto issue = CheckMemberPath(path)) return Fail(Error::Of(*issue));

  base::Fd root(::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (root.Get() < 0) return Fail(base::OsErr("open", "package tree", errno));
  const std::string name(path);
  int fd = OpenFileBelow(root.Get(), name);
  if (fd < 0) {
    if (errno == EXDEV || errno == ELOOP) return escapes(path);
    return Fail(base::OsErr("open", name, errno));
  }
  base::Fd file(fd);

  struct stat st {};
  if (::fstat(file.Get(), &st) != 0) return Fail(base::OsErr("stat", name, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("%s is not a regular file", name));
  if (st.st_size > kMaxMemberBytes) {
    return FailIssue("plugin.member_too_large", Sprintf("member %q size %d exceeds %d", name,
                                                        static_cast<int64_t>(st.st_size), kMaxMemberBytes));
  }

  // The size from fstat only sizes the buffer: a file that grows while it is read is
  // still cut off one byte past the bound.
  const size_t limit = static_cast<size_t>(kMaxMemberBytes) + 1;
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size) + 1);
  while (out.size() < limit) {
    const size_t chunk = std::min<size_t>(limit - out.size(), 1 << 20);
    const size_t at = out.size();
    out.resize(at + chunk);
    ssize_t got = ::read(file.Get(), out.data() + at, chunk);
    if (got < 0 && errno == EINTR) {
      out.resize(at);
      continue;
    }
    if (got < 0) return Fail(base::OsErr("read", name, errno));
    out.resize(at + static_cast<size_t>(got));
    if (got == 0) break;
  }
  if (out.size() > static_cast<size_t>(kMaxMemberBytes)) {
    return FailIssue("plugin.member_too_large", Sprintf("member %q exceeds %d bytes", name, kMaxMemberBytes));
  }
  return out;
}

}  // namespace zar::plugincontract
