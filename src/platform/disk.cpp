#include "platform/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "base/oserror.h"

namespace zar::platform {

Result<std::uint64_t> FreeDiskSpace(const std::string& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return Fail(base::OsErr("statvfs", path, errno));
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

Result<std::optional<FileTime>> BirthTime(const std::string& path, Symlinks links) {
  struct statx sx;
  int flags = AT_STATX_SYNC_AS_STAT | (links == Symlinks::NoFollow ? AT_SYMLINK_NOFOLLOW : 0);
  if (::statx(AT_FDCWD, path.c_str(), flags, STATX_BTIME, &sx) != 0) return Fail(base::OsErr("statx", path, errno));
  // The mask says which fields the file system filled in; procfs, NFS and older
  // kernels' tmpfs leave the birth time out.
  if (!(sx.stx_mask & STATX_BTIME)) return std::optional<FileTime>();
  const statx_timestamp& ts = sx.stx_btime;
  return std::optional<FileTime>(FileTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

Result<EntryTimes> EntryStat(const std::string& path) {
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
              &sx) != 0) {
    return Fail(base::OsErr("statx", path, errno));
  }
  EntryTimes out;
  out.Mode = sx.stx_mode;
  out.Dev = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  out.Ino = sx.stx_ino;
  out.ModifiedNs = static_cast<std::int64_t>(sx.stx_mtime.tv_sec) * 1000000000 + sx.stx_mtime.tv_nsec;
  if (sx.stx_mask & STATX_BTIME) {
    out.Created = FileTime(std::chrono::seconds(sx.stx_btime.tv_sec) + std::chrono::nanoseconds(sx.stx_btime.tv_nsec));
  }
  return out;
}

}  // namespace zar::platform
