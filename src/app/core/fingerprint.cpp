#include "app/core/fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/hash.h"
#include "base/oserror.h"
#include "files/index/errors.h"

namespace zar::app {

namespace {

constexpr size_t kChunk = 65536;

bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<std::string> fingerprint(const base::Context& ctx, int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return Fail(base::OsErr("seek", "", errno));
  auto buf = std::make_unique<char[]>(kChunk);
  base::Sha256 h;
  for (;;) {
    ZAR_CHECK(ctx.Err());
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", "", errno));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  return "sha256:" + h.FinalHex();
}

Result<std::string> fingerprintPath(const base::Context& ctx, const std::string& path) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return Fail(base::OsErr("lstat", path, errno));
  if (!S_ISREG(before.st_mode)) return Fail(files::ErrNotRegular);
  // O_NOFOLLOW: a link swapped in after the lstat must not be followed to another file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(ErrFileChanged);
    return Fail(base::OsErr("open", path, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return Fail(base::OsErr("fstat", path, errno));
  if (!sameObject(before, opened)) return Fail(ErrFileChanged);
  auto version = ZAR_TRY(fingerprint(ctx, fd));
  struct stat after {};
  if (::fstat(fd, &after) != 0) return Fail(base::OsErr("fstat", path, errno));
  if (!sameFileVersion(base::InfoOf(opened), base::InfoOf(after))) return Fail(ErrFileChanged);
  struct stat again {};
  if (::lstat(path.c_str(), &again) != 0) return Fail(base::OsErr("lstat", path, errno));
  if (!sameObject(again, opened)) return Fail(ErrFileChanged);
  return version;
}

bool sameFileVersion(const base::FileInfo& a, const base::FileInfo& b) {
  return a.size == b.size && a.mtime_ns == b.mtime_ns;
}

bool validBinaryVersion(std::string_view v) {
  constexpr std::string_view kPrefix = "sha256:";
  if (v.size() != kPrefix.size() + 64 || !v.starts_with(kPrefix)) return false;
  for (char c : v.substr(kPrefix.size())) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace zar::app
