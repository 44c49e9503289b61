#include "base/fsutil.h"
#include "base/removeall.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "base/hash.h"
#include "base/oserror.h"
#include "base/pathutil.h"

namespace zar::base {

namespace {

// Closes a descriptor on every exit path.
class ClosingFd {
 public:
  explicit ClosingFd(int fd) : fd_(fd) {}
  ClosingFd(const ClosingFd&) = delete;
  ClosingFd& operator=(const ClosingFd&) = delete;
  ~ClosingFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports close(2)'s errno (0 on success), since a failed close can
  // be the only sign that written data did not reach the disk.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;  // -1 once closed
};

std::string randomSuffix() {
  static std::atomic<uint64_t> counter{0};
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
    // No entropy yet (early boot): uniqueness still comes from O_EXCL and retries.
    v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<uint64_t>(::getpid()) << 32);
  }
  v += counter.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed);
  static const char* hex = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; i--) {
    out[static_cast<size_t>(i)] = hex[v & 0xf];
    v >>= 4;
  }
  return out;
}

// The planned failures of FailNthFileOpForTest: per operation, how many more calls
// pass before one fails (0: none planned), and the errno it fails with.
// A planned stop (StopAtNthFileOpForTest) has code 0 and its at set.
struct plannedFault {
  std::atomic<int> left{0};
  std::atomic<int> code{0};
  std::mutex mu;
  std::function<void()> at;  // guarded by mu
};
plannedFault& plannedFaultOf(FileOp op) {
  static plannedFault faults[3];
  return faults[static_cast<int>(op)];
}

// 0, or the errno a planned failure of op gives this call.
int faultAt(FileOp op) {
  plannedFault& f = plannedFaultOf(op);
  int left = f.left.load(std::memory_order_relaxed);
  while (left > 0) {
    if (!f.left.compare_exchange_weak(left, left - 1)) continue;
    if (left != 1) return 0;
    if (int code = f.code.load(); code != 0) return code;
    std::function<void()> at;
    {
      std::lock_guard lock(f.mu);
      at = std::move(f.at);
    }
    if (at) at();
    return 0;
  }
  return 0;
}

int faultyFsync(int fd) {
  if (int e = faultAt(FileOp::Fsync); e != 0) {
    errno = e;
    return -1;
  }
  return ::fsync(fd);
}

// 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view data) {
  if (int e = faultAt(FileOp::Write); e != 0) return e;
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

}  // namespace

FileType TypeOfMode(uint32_t m) {
  if (S_ISREG(m)) return FileType::Regular;
  if (S_ISDIR(m)) return FileType::Directory;
  if (S_ISLNK(m)) return FileType::Symlink;
  return FileType::Other;
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo fi;
  fi.size = static_cast<int64_t>(st.st_size);
  fi.mode = static_cast<uint32_t>(st.st_mode);
  fi.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  fi.dev = static_cast<uint64_t>(st.st_dev);
  fi.ino = static_cast<uint64_t>(st.st_ino);
  return fi;
}

namespace {

std::string pairPath(const std::string& from, const std::string& to) { return from + " " + to; }

}  // namespace

namespace {

// WriteFileAtomic; with like, the new file takes like's owner and group where the
// process may give them and exactly like's permission bits, before any byte is written.
// With a given temporary only that name is tried.
Status writeAtomic(const std::string& path, std::string_view data, mode_t mode, const struct stat* like,
                   const std::string* given_tmp = nullptr) {
  auto [dir, file] = Split(path);
  if (file.empty()) return Fail(OsErr("open", path, EISDIR));

  std::string tmp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 16; attempt++) {
    tmp = given_tmp ? *given_tmp : AtomicTempPath(path, randomSuffix());
    raw_fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw_fd >= 0 || errno != EEXIST || given_tmp) break;
  }
  if (raw_fd < 0) return Fail(OsErr("open", path, errno));
  ClosingFd fd(raw_fd);

  auto abandon = [&](std::string_view op, int code) {
    ::unlink(tmp.c_str());
    return Fail(OsErr(op, path, code));
  };
  if (like) {
    // Only a privileged process may give a file away; anyone else keeps their own
    // ownership, as a write by them would have. chown runs first because it clears
    // mode bits that chmod then sets. Only the permission bits are carried over:
    // set-id bits on a file now owned by someone else would grant what the original
    // never did.
    if ((like->st_uid != ::geteuid() || like->st_gid != ::getegid()) &&
        ::fchown(fd.get(), like->st_uid, like->st_gid) != 0 && errno != EPERM) {
      return abandon("chown", errno);
    }
    if (::fchmod(fd.get(), like->st_mode & 0777) != 0) return abandon("chmod", errno);
  }
  if (int e = writeAll(fd.get(), data); e != 0) return abandon("write", e);
  // Without this fsync a crash after the rename can leave an empty file in place of
  // the old one: the rename may reach the disk before the data does.
  if (faultyFsync(fd.get()) != 0) return abandon("fsync", errno);
  if (int e = fd.Close(); e != 0) return abandon("close", e);
  if (int e = faultAt(FileOp::Rename); e != 0) return abandon("rename", e);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon("rename", errno);

  // The rename itself lives in the folder; sync it so the new name survives a crash.
  const std::string dir_path = dir.empty() ? "." : dir;
  int dfd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(OsErr("open", dir_path, errno));
  ClosingFd dir_fd(dfd);
  // Some file systems cannot sync a folder (EINVAL); the rename is then as durable as it gets.
  if (::fsync(dir_fd.get()) != 0 && errno != EINVAL) return Fail(OsErr("fsync", dir_path, errno));
  return {};
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeAtomic(path, data, mode, nullptr);
}

Status ReplaceFileAtomic(const std::string& path, std::string_view data) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(OsErr("lstat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(OsErr("open", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  return writeAtomic(path, data, 0600, &st);
}

Status ReplaceFileAtomicVia(const std::string& path, std::string_view data, const std::string& tmp) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(OsErr("lstat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(OsErr("open", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  return writeAtomic(path, data, 0600, &st, &tmp);
}

Status WriteFileAtomicAt(int dirfd, const std::string& name, std::string_view data, mode_t mode,
                         std::string_view temp_prefix) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Fail(OsErr("open", name, EINVAL));
  }
  std::string tmp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 16; attempt++) {
    if (temp_prefix.empty()) {
      tmp = AtomicTempPath(name, randomSuffix());
    } else {
      tmp = std::string(temp_prefix) + std::to_string(std::stoull(randomSuffix(), nullptr, 16)) + ".tmp";
    }
    raw_fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (raw_fd >= 0 || errno != EEXIST) break;
  }
  if (raw_fd < 0) return Fail(OsErr("open", name, errno));
  ClosingFd fd(raw_fd);
  auto abandon = [&](std::string_view op, int code) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return Fail(OsErr(op, name, code));
  };
  // The mode asked for at creation passed through the umask; the caller's is exact.
  if (::fchmod(fd.get(), mode & 07777) != 0) return abandon("chmod", errno);
  if (int e = writeAll(fd.get(), data); e != 0) return abandon("write", e);
  // Without this fsync a crash after the rename can leave an empty file in place of
  // the old one: the rename may reach the disk before the data does.
  if (faultyFsync(fd.get()) != 0) return abandon("fsync", errno);
  if (int e = fd.Close(); e != 0) return abandon("close", e);
  if (int e = faultAt(FileOp::Rename); e != 0) return abandon("rename", e);
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) return abandon("rename", errno);
  // Makes the new name durable where the folder can be synced at all.
  (void)::fsync(dirfd);
  return {};
}

Result<std::string> Sha256File(int fd, int64_t limit) {
  Sha256 sha;
  // Left unfilled: every byte hashed is one read(2) put there.
  constexpr size_t kChunk = 256 << 10;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  int64_t total = 0;
  for (;;) {
    // One byte past the limit tells a file over it; counted without overflow for a
    // limit of the type's maximum.
    const int64_t left = limit - total;
    const size_t want = left >= static_cast<int64_t>(kChunk) ? kChunk : static_cast<size_t>(left) + 1;
    ssize_t n = ::read(fd, buf.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsErr("read", "", errno));
    }
    if (n == 0) break;
    total += n;
    if (total > limit) return Fail(ErrTooLarge);
    sha.Update(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  return sha.FinalHex();
}

Result<Beneath> Beneath::Open(const std::string& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(OsErr("open", root, errno));
  return Beneath(fd, root);
}

Beneath::~Beneath() {
  if (fd_ >= 0) ::close(fd_);
}

Beneath& Beneath::operator=(Beneath&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    root_ = std::move(o.root_);
  }
  return *this;
}

Result<int> Beneath::OpenFile(const std::string& rel, int flags, mode_t mode) const {
  int fd = OpenBeneath(fd_, rel, flags | O_CLOEXEC, mode);
  if (fd < 0) return Fail(OsErr("open", Join(root_, rel), errno));
  return fd;
}

Result<std::pair<int, std::string>> Beneath::parentOf(const std::string& rel) const {
  auto [dir, name] = Split(rel);
  if (name.empty() || name == "." || name == ".." || rel.front() == '/') {
    return Fail(OsErr("open", Join(root_, rel), EINVAL));
  }
  int pfd = OpenBeneath(fd_, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return Fail(OsErr("open", Join(root_, dir), errno));
  return std::make_pair(pfd, name);
}

Status Beneath::MkdirAll(const std::string& rel, mode_t mode) const {
  std::string done;
  for (std::string_view rest = rel; !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    const std::string next = done.empty() ? part : done + "/" + part;
    auto [pfd, name] = ZAR_TRY(parentOf(next));
    ClosingFd parent(pfd);
    if (::mkdirat(parent.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(OsErr("mkdir", Join(root_, next), errno));
    }
    done = next;
  }
  // What is there now must be a folder inside, also when it existed before.
  int fd = OpenBeneath(fd_, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(OsErr("mkdir", Join(root_, rel), errno));
  ::close(fd);
  return {};
}

Status Beneath::Rename(const std::string& rel, const std::string& to_rel) const {
  auto [from_fd, from_name] = ZAR_TRY(parentOf(rel));
  ClosingFd from(from_fd);
  auto [to_fd, to_name] = ZAR_TRY(parentOf(to_rel));
  ClosingFd to(to_fd);
  if (int e = faultAt(FileOp::Rename); e != 0) return Fail(OsErr("rename", Join(root_, rel), e));
  if (::renameat(from.get(), from_name.c_str(), to.get(), to_name.c_str()) != 0) {
    return Fail(OsErr("rename", Join(root_, rel), errno));
  }
  return {};
}

Status Beneath::Unlink(const std::string& rel, bool dir) const {
  auto [pfd, name] = ZAR_TRY(parentOf(rel));
  ClosingFd parent(pfd);
  if (::unlinkat(parent.get(), name.c_str(), dir ? AT_REMOVEDIR : 0) != 0) {
    return Fail(OsErr("remove", Join(root_, rel), errno));
  }
  return {};
}

Status Beneath::WriteFile(const std::string& rel, std::string_view data, mode_t mode) const {
  auto [pfd, name] = ZAR_TRY(parentOf(rel));
  ClosingFd parent(pfd);
  return WriteFileAtomicAt(parent.get(), name, data, mode);
}

void FailNthFileOpForTest(FileOp op, int nth, int code) {
  plannedFault& f = plannedFaultOf(op);
  f.code.store(code);
  f.left.store(nth < 0 ? 0 : nth);
}

void StopAtNthFileOpForTest(FileOp op, int nth, std::function<void()> at) {
  plannedFault& f = plannedFaultOf(op);
  {
    std::lock_guard lock(f.mu);
    f.at = std::move(at);
  }
  f.code.store(0);
  f.left.store(nth < 0 ? 0 : nth);
}

Result<PendingFileAt> PendingFileAt::Create(int dirfd, const std::string& name, std::string display, mode_t mode) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Fail(OsErr("open", Join(display, name), EINVAL));
  }
  int dir = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return Fail(OsErr("open", display, errno));
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    const int e = errno;
    ::close(dir);
    return Fail(OsErr("open", Join(display, name), e));
  }
  return PendingFileAt(fd, dir, name, std::move(display));
}

PendingFileAt::PendingFileAt(PendingFileAt&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      dir_(std::exchange(o.dir_, -1)),
      name_(std::exchange(o.name_, {})),
      display_(std::move(o.display_)) {}

PendingFileAt::~PendingFileAt() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_ >= 0) {
    if (!name_.empty()) (void)::unlinkat(dir_, name_.c_str(), 0);
    ::close(dir_);
  }
}

std::string PendingFileAt::Path() const { return Join(display_, name_); }

Status PendingFileAt::Write(std::string_view data) {
  if (int e = writeAll(fd_, data); e != 0) return Fail(OsErr("write", Path(), e));
  return {};
}

Status PendingFileAt::Sync() {
  if (int e = faultAt(FileOp::Fsync); e != 0) return Fail(OsErr("sync", Path(), e));
  if (::fdatasync(fd_) != 0) return Fail(OsErr("sync", Path(), errno));
  return {};
}

Status SyncFolder(int dirfd, std::string_view display) {
  if (faultyFsync(dirfd) != 0 && errno != EINVAL) return Fail(OsErr("fsync", std::string(display), errno));
  return {};
}

Status WriteAllFd(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsErr("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status SyncFile(int fd, std::string_view display) {
  if (int e = faultAt(FileOp::Fsync); e != 0) return Fail(OsErr("fsync", std::string(display), e));
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return Fail(OsErr("fsync", std::string(display), errno));
  }
  return {};
}

Status PendingFileAt::Close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return Fail(OsErr("close", Path(), errno));
  return {};
}

Status PendingFileAt::PlaceOver(const std::string& name) {
  if (int e = faultAt(FileOp::Rename); e != 0) return Fail(OsErr("rename", Join(display_, name), e));
  if (::renameat(dir_, name_.c_str(), dir_, name.c_str()) != 0) {
    return Fail(OsErr("rename", Join(display_, name), errno));
  }
  name_.clear();
  return {};
}

Status PendingFileAt::PlaceNew(const std::string& name) {
  if (int e = faultAt(FileOp::Rename); e != 0) return Fail(OsErr("rename", Join(display_, name), e));
  const std::string shown = pairPath(Path(), Join(display_, name));
  if (::renameat2(dir_, name_.c_str(), dir_, name.c_str(), RENAME_NOREPLACE) != 0) {
    const int e = errno;
    if (e != EINVAL && e != ENOSYS) return Fail(OsErr("rename", shown, e));
    // link(2) refuses an existing name, which is the whole point.
    if (::linkat(dir_, name_.c_str(), dir_, name.c_str(), 0) != 0) return Fail(OsErr("rename", shown, errno));
    (void)::unlinkat(dir_, name_.c_str(), 0);
  }
  name_.clear();
  return {};
}

void ClearFileFaultsForTest() {
  for (FileOp op : {FileOp::Write, FileOp::Fsync, FileOp::Rename}) {
    plannedFault& f = plannedFaultOf(op);
    f.left.store(0);
    std::lock_guard lock(f.mu);
    f.at = nullptr;
  }
}

std::string AtomicTempPath(const std::string& path, std::string_view suffix) {
  auto [dir, file] = Split(path);
  std::string out = dir;
  out += '.';
  out += std::string_view(file).substr(0, 128);
  out += '.';
  out += suffix;
  out += ".tmp";
  return out;
}

bool IsAtomicTempName(std::string_view name) {
  constexpr size_t kSuffix = 16;
  // "." + at least one byte of the name + "." + suffix + ".tmp"
  if (name.size() < 1 + 1 + 1 + kSuffix + 4 || name[0] != '.' || !name.ends_with(".tmp")) return false;
  const std::string_view hex = name.substr(name.size() - 4 - kSuffix, kSuffix);
  if (name[name.size() - 4 - kSuffix - 1] != '.') return false;
  return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string AtomicTempSuffix() { return randomSuffix(); }

Result<std::string> ReadFileLimited(const std::string& path, size_t limit) {
  int raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw_fd < 0) return Fail(OsErr("open", path, errno));
  ClosingFd fd(raw_fd);
  return ReadFdLimited(fd.get(), limit, path);
}

Result<std::string> ReadFdLimited(int raw_fd, size_t limit, const std::string& path) {
  struct fdView {
    int fd;
    int get() const { return fd; }
  } fd{raw_fd};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(OsErr("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(OsErr("read", path, EISDIR));
  auto too_large = [&] { return Fail(Errorf("read %s: %w", path, ErrTooLarge)); };
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) return too_large();

  // A regular file usually comes in one read of its size plus one byte: a read that
  // returns less than it asked of a file with a size has met the end, so no further
  // read is needed to prove it (the file as it was when read). Pipes and /proc files
  // report size 0 and are read in blocks until a read returns nothing.
  // The buffer is just the size plus that byte: a process that reads many small files
  // (the type files at every engine open) otherwise touches a fresh 4 KiB for each.
  const bool sized = S_ISREG(st.st_mode) && st.st_size > 0;
  size_t preferred = 64 * 1024;
  if (sized) {
    preferred = static_cast<size_t>(st.st_size) + 1;
  } else if (S_ISREG(st.st_mode)) {
    preferred = 4096;
  }
  std::string out;
  while (true) {
    const size_t remaining = limit - out.size();
    const size_t want = remaining < preferred ? remaining + 1 : preferred;
    const size_t old = out.size();
    ssize_t n = 0;
    int e = 0;
    // Only the bytes read are kept, so the buffer is never cleared first.
    out.resize_and_overwrite(old + want, [&](char* p, size_t) {
      n = ::read(fd.get(), p + old, want);
      e = errno;
      return old + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) {
      if (e == EINTR) continue;
      return Fail(OsErr("read", path, e));
    }
    if (out.size() > limit) return too_large();
    if (n == 0 || (sized && static_cast<size_t>(n) < want)) break;
    // A file that grew since its size was taken goes on in blocks.
    preferred = std::max<size_t>(preferred, 64 * 1024);
  }
  return out;
}

namespace internal {

Status renameByLink(const std::string& from, const std::string& to) {
  // link(2) refuses an existing name, which is the whole point.
  if (::link(from.c_str(), to.c_str()) != 0) return Fail(OsErr("rename", pairPath(from, to), errno));
  if (::unlink(from.c_str()) != 0) {
    int e = errno;
    ::unlink(to.c_str());  // leave things as they were rather than with two names
    return Fail(OsErr("rename", pairPath(from, to), e));
  }
  return {};
}

}  // namespace internal

Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int e = errno;
  if (e != EINVAL && e != ENOSYS) return Fail(OsErr("rename", pairPath(from, to), e));
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return Fail(OsErr("rename", pairPath(from, to), errno));
  // Folders cannot be hard-linked; EINVAL may also mean moving a folder into itself.
  if (S_ISDIR(st.st_mode)) return Fail(OsErr("rename", pairPath(from, to), e));
  return internal::renameByLink(from, to);
}

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(mode); }

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(OsErr("stat", path, errno));
  return InfoOf(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(OsErr("lstat", path, errno));
  return InfoOf(st);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// The entry type a listing gives, or a stat's when it gives none.
FileType entryType(int dir_fd, const char* name, unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return FileType::Regular;
    case DT_DIR: return FileType::Directory;
    case DT_LNK: return FileType::Symlink;
    case DT_UNKNOWN: {
      // Some file systems (older XFS, some FUSE) leave the type to a stat.
      struct stat st;
      if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return TypeOfMode(st.st_mode);
      return FileType::Unknown;
    }
    default: return FileType::Other;
  }
}

bool dotEntry(std::string_view name) { return name == "." || name == ".."; }

void sortByName(std::vector<DirEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
}

// Lists an open folder stream and closes it.
Result<std::vector<DirEntry>> readDirStream(DIR* d, const std::string& path) {
  std::vector<DirEntry> out;
  int err = 0;
  while (true) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) {
      err = errno;
      break;
    }
    std::string_view name(ent->d_name);
    if (dotEntry(name)) continue;
    out.push_back(DirEntry{std::string(name), entryType(::dirfd(d), ent->d_name, ent->d_type)});
  }
  ::closedir(d);
  if (err != 0) return Fail(OsErr("readdirent", path, err));
  sortByName(out);
  return out;
}

}  // namespace

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return Fail(OsErr("open", path, errno));
  return readDirStream(d, path);
}

Result<std::vector<DirEntry>> ReadDirAt(int fd, const std::string& path) {
  // Read on the descriptor itself: a folder stream over it would need a copy of the
  // descriptor and two flag calls for every folder a walk lists.
  alignas(struct dirent64) char buf[32 * 1024];
  std::vector<DirEntry> out;
  while (true) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsErr("readdirent", path, errno));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ent = reinterpret_cast<const struct dirent64*>(buf + off);
      off += ent->d_reclen;
      std::string_view name(ent->d_name);
      if (dotEntry(name)) continue;
      out.push_back(DirEntry{std::string(name), entryType(fd, ent->d_name, ent->d_type)});
    }
  }
  sortByName(out);
  return out;
}

int OpenBeneath(int dirfd, const std::string& path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* p = path.empty() ? "." : path.c_str();
  // The kernel answers EAGAIN when a rename or mount anywhere on the machine raced its
  // check of the walk, and asks the caller to try again; a busy machine meets that.
  int fd = -1;
  for (int attempt = 0; attempt < 64; ++attempt) {
    fd = static_cast<int>(::syscall(SYS_openat2, dirfd, p, &how, sizeof how));
    if (fd >= 0 || errno != EAGAIN) break;
  }
  return fd;
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  auto entries = ZAR_TRY(ReadDir(path));
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& e : entries) names.push_back(std::move(e.name));
  return names;
}

bool MayHoldEntries(const std::string& path) {
  auto entries = ReadDir(path);
  if (!entries) return !entries.error().Is(ErrNotExist);
  return !entries->empty();
}

namespace {

// Continue, Stop, or SkipDir when the rest of the parent folder is to be skipped.
WalkAction walkDir(const std::string& path, const DirEntry& entry, const WalkFunc& fn) {
  WalkAction a = fn(path, entry, nullptr);
  if (a == WalkAction::Stop) return a;
  if (!entry.IsDir()) return a;
  if (a == WalkAction::SkipDir) return WalkAction::Continue;
  auto list = ReadDir(path);
  if (!list) {
    a = fn(path, entry, &list.error());
    return a == WalkAction::Stop ? a : WalkAction::Continue;
  }
  for (const DirEntry& child : *list) {
    WalkAction r = walkDir(Join(path, child.name), child, fn);
    if (r == WalkAction::Stop) return r;
    if (r == WalkAction::SkipDir) break;
  }
  return WalkAction::Continue;
}

}  // namespace

void Walk(const std::string& root, const WalkFunc& fn) {
  DirEntry entry{Base(root), FileType::Unknown};
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    Error err = OsErr("lstat", root, errno);
    fn(root, entry, &err);
    return;
  }
  entry.type = TypeOfMode(st.st_mode);
  walkDir(root, entry, fn);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(OsErr("mkdir", path, ENOTDIR));
  }
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') end--;
  size_t cut = end;
  while (cut > 0 && path[cut - 1] != '/') cut--;
  while (cut > 0 && path[cut - 1] == '/') cut--;
  if (cut > 0) ZAR_CHECK(MkdirAll(path.substr(0, cut), mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have created it meanwhile; that is success too.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(OsErr("mkdir", path, e));
  }
  return {};
}

namespace {

// Removes name inside the folder dirfd; display is its path for messages. Works
// through descriptors so a folder swapped for a symbolic link midway is never followed.
Status removeAt(int dirfd, const std::string& name, const std::string& display, const FolderTaker& take) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  const int unlink_err = errno;
  if (unlink_err != EISDIR && unlink_err != EPERM) return Fail(OsErr("unlinkat", display, unlink_err));
  int raw = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return {};
    if (errno == ENOTDIR || errno == ELOOP) return Fail(OsErr("unlinkat", display, unlink_err));
    return Fail(OsErr("openat", display, errno));
  }
  DIR* d = ::fdopendir(raw);
  if (!d) {
    int e = errno;
    ::close(raw);
    return Fail(OsErr("fdopendir", display, e));
  }
  std::vector<std::string> names;
  int read_err = 0;
  while (true) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) {
      read_err = errno;
      break;
    }
    std::string_view n(ent->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  std::optional<Error> first;
  if (read_err != 0) first = OsErr("readdirent", display, read_err);
  for (const std::string& child : names) {
    Status st = removeAt(::dirfd(d), child, display + "/" + child, take);
    if (!st && !first) first = st.error();
  }
  ::closedir(d);
  if (first) return Fail(*first);
  if (take && take(dirfd, name)) return {};
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(OsErr("unlinkat", display, errno));
  }
  return {};
}

}  // namespace

Status RemoveAll(const std::string& path) { return RemoveAllTaking(path, FolderTaker()); }

Status RemoveAllTaking(const std::string& path, const FolderTaker& take_folder) {
  if (path.empty()) return {};
  const std::string base = Base(path);
  if (base == "." || base == "..") return Fail(OsErr("RemoveAll", path, EINVAL));
  // The common cases (a file, a link, nothing there) need no folder walk.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  const std::string parent = Dir(path);
  int raw = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return {};
    return Fail(OsErr("open", parent, errno));
  }
  ClosingFd parent_fd(raw);
  return removeAt(parent_fd.get(), base, path, take_folder);
}

namespace {

// Where the kernel's own walk of path ended, read back from the descriptor it gave:
// realpath asks about each part in turn, and each ask walks every part before it again,
// which made resolving a path deep in a project most of what a compile's thousand input
// checks cost. nullopt when the answer is not a plain path (no /proc, a name cut short,
// a file removed meanwhile, a place outside the process's root): realpath answers then.
std::optional<std::string> walkedPath(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf) || buf[0] != '/') return std::nullopt;
  std::string out(buf, static_cast<size_t>(n));
  if (out.ends_with(" (deleted)")) return std::nullopt;
  return out;
}

}  // namespace

Result<std::string> EvalSymlinks(const std::string& path) {
  // O_PATH opens nothing for reading: a pipe or device is looked at, never opened.
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return Fail(OsErr("realpath", path, errno));
  std::optional<std::string> walked = walkedPath(fd);
  ::close(fd);
  if (walked) return std::move(*walked);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return Fail(OsErr("realpath", path, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  std::string tmpl;
  if (prefix.find('/') == std::string_view::npos) {
    const char* env = std::getenv("TMPDIR");
    tmpl = (env && *env) ? env : "/tmp";
    if (tmpl.back() != '/') tmpl.push_back('/');
  }
  tmpl += prefix;
  tmpl += "XXXXXX";
  if (!::mkdtemp(tmpl.data())) return Fail(OsErr("mkdtemp", tmpl, errno));
  return tmpl;
}

}  // namespace zar::base
