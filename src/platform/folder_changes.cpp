#include "platform/folder_changes.h"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

namespace zar::platform {

namespace {

constexpr uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                              IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kLost = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT | IN_Q_OVERFLOW;

uint64_t nextWatchId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::shared_ptr<FolderChanges> FolderChanges::For(const std::string& dir) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<FolderChanges>> watches;
  std::lock_guard lock(mu);
  if (auto kept = watches[dir].lock()) {
    if (!kept->lost_.load()) return kept;
  }
  std::erase_if(watches, [&](const auto& w) { return w.first != dir && w.second.expired(); });
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::inotify_add_watch(fd, dir.c_str(), kChanges | IN_ONLYDIR) < 0) {
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<FolderChanges> made(new FolderChanges(fd));
  watches[dir] = made;
  return made;
}

FolderChanges::~FolderChanges() { ::close(fd_); }

bool FolderChanges::ShowsChangesOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

namespace {

// Empties an instance's queue once the count has moved; whether a lost watch was among
// the events.
bool drainEvents(int fd) {
  bool lost = false;
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      if (ev->mask & kLost) lost = true;
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
  return lost;
}

// The count of an instance: unchanged while its queue is empty, else moved before
// the queue is emptied, so a look that finds it empty after this drain finds the
// count moved too.
std::optional<uint64_t> lookAt(int fd, std::atomic<uint64_t>& gen, std::atomic<bool>& lost, std::mutex& drain) {
  if (lost.load()) return std::nullopt;
  int pending = 0;
  if (::ioctl(fd, FIONREAD, &pending) != 0) return std::nullopt;
  if (pending == 0) return gen.load();
  std::lock_guard lock(drain);
  gen.fetch_add(1);
  if (drainEvents(fd)) lost.store(true);
  if (lost.load()) return std::nullopt;
  return gen.load();
}

}  // namespace

FolderChanges::FolderChanges(int fd) : fd_(fd), id_(nextWatchId()) {}

std::optional<uint64_t> FolderChanges::look() { return lookAt(fd_, gen_, lost_, drain_mu_); }

namespace {

thread_local FolderChanges::SharedLooks* open_looks = nullptr;

}  // namespace

FolderChanges::SharedLooks::SharedLooks() : outer_(open_looks) { open_looks = this; }

FolderChanges::SharedLooks::~SharedLooks() { open_looks = outer_; }

void FolderChanges::LookAfresh() {
  if (open_looks) open_looks->fresh_ = true;
}

std::optional<uint64_t> FolderChanges::Generation() {
  SharedLooks* looks = open_looks;
  if (!looks || looks->fresh_) return look();
  for (size_t i = 0; i < looks->used_; ++i) {
    if (looks->seen_[i].watch == id_) return looks->seen_[i].gen;
  }
  std::optional<uint64_t> gen = look();
  if (looks->used_ < looks->seen_.size()) looks->seen_[looks->used_++] = {id_, gen};
  return gen;
}

std::unique_ptr<FolderSetChanges> FolderSetChanges::Make() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<FolderSetChanges>(new FolderSetChanges(fd));
}

FolderSetChanges::~FolderSetChanges() { ::close(fd_); }

bool FolderSetChanges::Add(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) return false;
  if (::inotify_add_watch(fd_, path.c_str(), kChanges | IN_DONT_FOLLOW) < 0) return false;
  std::lock_guard lock(mu_);
  folders_.push_back(path);
  return true;
}

std::vector<std::string> FolderSetChanges::Folders() const {
  std::lock_guard lock(mu_);
  return folders_;
}

std::optional<uint64_t> FolderSetChanges::Generation() { return lookAt(fd_, gen_, lost_, mu_); }

}  // namespace zar::platform
