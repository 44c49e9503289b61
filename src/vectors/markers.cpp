#include "vectors/markers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "vectors/store.h"

namespace zar::vectors {
namespace {

// Far above an identifier and its line feed; a larger marker is not ours.
constexpr size_t kMarkerLimit = 4096;

std::string buildingPath(const std::string& root) { return base::Join(Dir(root), "building"); }
std::string touchPendingPath(const std::string& root) { return base::Join(Dir(root), "touch-pending"); }
std::string builtInModelPath(const std::string& root) { return base::Join(Dir(root), "built-in-model"); }

// Writes all of data to fd; 0 or the errno of the failed write.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Status removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(base::OsErr("remove", path, errno));
  return {};
}

}  // namespace

Status SetBuilding(const std::string& root, std::string_view id) {
  if (!ValidID(id)) return Fail(ErrInvalidID);
  ZAR_CHECK(base::MkdirAll(Dir(root), 0755));
  auto path = buildingPath(root);
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return Fail(base::OsErr("open", path, errno));
  if (int e = writeAll(fd.Get(), std::string(id) + "\n"); e != 0) return Fail(base::OsErr("write", path, e));
  if (::close(fd.Release()) != 0) return Fail(base::OsErr("close", path, errno));
  return {};
}

Status ClearBuilding(const std::string& root, std::string_view id) {
  auto path = buildingPath(root);
  auto content = base::ReadFileLimited(path, kMarkerLimit);
  if (!content) {
    if (content.error().Is(base::ErrNotExist)) return {};
    return Fail(content.error());
  }
  // A marker naming another index belongs to that index's build.
  if (!id.empty() && base::TrimSpace(*content) != id) return {};
  return removeIfPresent(path);
}

std::string BuildingID(const std::string& root) {
  auto content = base::ReadFileLimited(buildingPath(root), kMarkerLimit);
  if (!content) return {};
  std::string id(base::TrimSpace(*content));
  return ValidID(id) ? id : std::string();
}

Status SetTouchPending(const std::string& root) {
  auto dir = Dir(root);
  ZAR_CHECK(base::MkdirAll(dir, 0755));
  auto path = touchPendingPath(root);
  // Exclusive: of callers racing here exactly one creates and writes the marker; the
  // others find it and are done, since its presence is the whole signal.
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) {
    if (errno == EEXIST) return {};
    return Fail(base::OsErr("open", path, errno));
  }
  if (int e = writeAll(fd.Get(), "pending\n"); e != 0) return Fail(base::OsErr("write", path, e));
  if (::fsync(fd.Get()) != 0) return Fail(base::OsErr("fsync", path, errno));
  if (::close(fd.Release()) != 0) return Fail(base::OsErr("close", path, errno));
  // The new name lives in the folder: sync it so the marker survives a crash.
  base::Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return Fail(base::OsErr("open", dir, errno));
  if (::fsync(dfd.Get()) != 0) return Fail(base::OsErr("fsync", dir, errno));
  return {};
}

Result<bool> TouchPending(const std::string& root) {
  auto path = touchPendingPath(root);
  auto st = base::Lstat(path);
  if (!st) {
    if (st.error().Is(base::ErrNotExist)) return false;
    return Fail(st.error());
  }
  return true;
}

std::string BuiltInModel(const std::string& root) {
  Result<std::string> text = base::ReadFileLimited(builtInModelPath(root), kMarkerLimit);
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

Status SetBuiltInModel(const std::string& root, std::string_view digest) {
  ZAR_CHECK(base::MkdirAll(Dir(root), 0755));
  return base::WriteFileAtomic(builtInModelPath(root), std::string(digest) + "\n", 0644);
}

Status ClearTouchPending(const std::string& root) { return removeIfPresent(touchPendingPath(root)); }

}  // namespace zar::vectors
