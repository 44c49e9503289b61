#include "app/binary/stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "app/core/fingerprint.h"
#include "app/errors.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "platform/signals.h"

namespace zar::app {

namespace {

// Closes a descriptor on every way out unless released.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

Result<std::string> randomDecimal() {
  auto raw = ZAR_TRY(base::RandomBytes(8));
  uint64_t v = 0;
  std::memcpy(&v, raw.data(), sizeof v);
  return std::to_string(v);
}

}  // namespace

Result<std::string> binaryStageDir(const std::string& volume_root) {
  auto root = base::EvalSymlinks(volume_root);
  if (!root) return Fail(root.error());
  std::string dir = base::Clean(*root);
  for (std::string_view level : {std::string_view(".zevarizov"), kBinaryStageFolder}) {
    dir = base::Join(dir, level);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(base::OsErr("lstat", dir, errno));
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(base::OsErr("mkdir", dir, errno));
      if (::lstat(dir.c_str(), &st) != 0) return Fail(base::OsErr("lstat", dir, errno));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(files::ErrPathEscapes);
  }
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(base::OsErr("chmod", dir, errno));
  return dir;
}

Result<std::pair<int, std::string>> createBinaryTemp(const std::string& dir, std::string_view pattern) {
  auto star = pattern.find('*');
  std::string head(pattern.substr(0, star));
  std::string tail(star == std::string_view::npos ? "" : pattern.substr(star + 1));
  // A clash with an existing name is the only failure worth another draw.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = head + ZAR_TRY(randomDecimal()) + tail;
    std::string path = base::Join(dir, name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair{fd, path};
    if (errno != EEXIST) return Fail(base::OsErr("open", path, errno));
  }
  return Fail(Errorf("%s: no free temporary name", base::Join(dir, pattern)));
}

binaryStageLease::binaryStageLease(std::string path, std::function<void(const Error&)> on_error)
    : path_(std::move(path)), on_error_(std::move(on_error)) {}

binaryStageLease::~binaryStageLease() { Close(); }

void binaryStageLease::heartbeat(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!cv_.wait_for(lk, stop, kBinaryLeaseHeartbeat, [] { return false; })) {
    if (stop.stop_requested()) break;
    // A missed touch only ages the lease and the next one makes up for it, but one
    // that keeps failing lets the lease go stale under a live transaction.
    if (::utimensat(AT_FDCWD, path_.c_str(), nullptr, 0) != 0 && on_error_) {
      on_error_(base::OsErr("touch", path_, errno));
    }
  }
}

void binaryStageLease::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  (void)::unlink(path_.c_str());
}

Result<std::unique_ptr<binaryStageLease>> startBinaryStageLease(const std::string& owner,
                                                                std::function<void(const Error&)> on_error) {
  std::string path = owner + ".lease";
  FdGuard fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (fd.fd < 0) return Fail(base::OsErr("open", path, errno));
  Status written = base::WriteAllFd(fd.fd, kBinaryLeaseContent, path);
  if (written && ::fsync(fd.fd) != 0) written = Fail(base::OsErr("fsync", path, errno));
  int raw = fd.release();
  if (::close(raw) != 0 && written) written = Fail(base::OsErr("close", path, errno));
  if (!written) {
    ::unlink(path.c_str());
    return Fail(written.error());
  }
  std::unique_ptr<binaryStageLease> lease(new binaryStageLease(path, std::move(on_error)));
  binaryStageLease* l = lease.get();
  l->task_ = platform::SpawnWithoutStopSignals(
      [&] { return std::jthread([l](std::stop_token stop) { l->heartbeat(std::move(stop)); }); });
  return lease;
}

binarySpaceRelease::~binarySpaceRelease() { Stop(); }

bool binarySpaceRelease::Hand(int fd) {
  std::lock_guard lk(mu_);
  if (stopped_) return false;
  fds_.push_back(fd);
  if (!thread_.joinable())
    thread_ = platform::SpawnWithoutStopSignals([&] { return std::jthread([this] { run(); }); });
  work_.notify_one();
  return true;
}

void binarySpaceRelease::Drain() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return fds_.empty() && !closing_; });
}

void binarySpaceRelease::Stop() {
  std::jthread thread;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    thread = std::move(thread_);
  }
  work_.notify_one();
  if (thread.joinable()) thread.join();
}

void binarySpaceRelease::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    work_.wait(lk, [&] { return stopped_ || !fds_.empty(); });
    if (fds_.empty()) return;
    std::vector<int> taken;
    taken.swap(fds_);
    closing_ = true;
    lk.unlock();
    for (int fd : taken) {
      if (close_fd_) {
        close_fd_(fd);
      } else {
        (void)::close(fd);
      }
    }
    lk.lock();
    closing_ = false;
    idle_.notify_all();
  }
}

bool binaryLeaseFresh(const std::string& owner, int64_t now_ns) {
  auto info = base::Stat(owner + ".lease");
  if (!info) return false;
  return now_ns - info->mtime_ns <= kBinaryLeaseStaleNs;
}

Result<size_t> readSomeFd(int fd, char* buf, size_t n, const std::string& path) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(base::OsErr("read", path, errno));
  }
}

void binaryWriteBehind::Wrote(int64_t total) {
  // Large enough that each call starts a sizeable write, small enough that the disk
  // is busy from early on.
  constexpr int64_t kWindow = int64_t{8} << 20;
  if (total - started_ < kWindow) return;
  (void)::sync_file_range(fd_, started_, total - started_, SYNC_FILE_RANGE_WRITE);
  started_ = total;
}

Result<binaryCopy> copyBinarySnapshot(const base::Context& ctx, int dst, int src, int64_t limit) {
  VersionHasher h;
  binaryWriteBehind behind(dst);
  binaryCopy out;
  for (;;) {
    ZAR_CHECK(ctx.Err());
    char* buf = h.Next();
    size_t n = ZAR_TRY(readSomeFd(src, buf, kBinaryChunk, ""));
    if (n == 0) break;
    if (out.size + static_cast<int64_t>(n) > limit) return Fail(ErrBinaryTooLarge);
    ZAR_CHECK(base::WriteAllFd(dst, std::string_view(buf, n), ""));
    h.Add(n);
    out.size += static_cast<int64_t>(n);
    behind.Wrote(out.size);
  }
  out.version = h.Finish();
  return out;
}

Status copyBinaryVersion(const base::Context& ctx, const std::string& src, const std::string& dst, mode_t mode,
                         std::string_view expected) {
  FdGuard in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Fail(base::OsErr("open", src, errno));
  FdGuard out{::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0777)};
  if (out.fd < 0) return Fail(base::OsErr("open", dst, errno));
  auto fail = [&](Error e) -> Status {
    ::close(out.release());
    ::unlink(dst.c_str());
    return Fail(std::move(e));
  };
  VersionHasher h;
  binaryWriteBehind behind(out.fd);
  int64_t copied = 0;
  for (;;) {
    if (auto st = ctx.Err(); !st) return fail(st.error());
    char* buf = h.Next();
    auto n = readSomeFd(in.fd, buf, kBinaryChunk, src);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto st = base::WriteAllFd(out.fd, std::string_view(buf, *n), dst); !st) return fail(st.error());
    h.Add(*n);
    copied += static_cast<int64_t>(*n);
    behind.Wrote(copied);
  }
  if (h.Finish() != expected) return fail(ErrFileChanged);
  if (::fsync(out.fd) != 0) return fail(base::OsErr("fsync", dst, errno));
  if (::close(out.release()) != 0) {
    int code = errno;
    ::unlink(dst.c_str());
    return Fail(base::OsErr("close", dst, code));
  }
  return {};
}

bool binaryPathWithinRoot(const std::string& root, const std::string& path) {
  auto real = base::EvalSymlinks(root);
  if (!real) return false;
  auto abs = base::Abs(path);
  if (!abs) return false;
  return files::WithinVolume(base::Clean(*real), *abs);
}

}  // namespace zar::app
