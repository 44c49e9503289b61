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

std::optional<uint64_t> FolderChanges::Generation() { return lookAt(fd_, gen_, lost_, drain_mu_); }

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
