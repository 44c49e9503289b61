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

std::optional<uint64_t> FolderChanges::Generation() {
  if (lost_.load()) return std::nullopt;
  int pending = 0;
  if (::ioctl(fd_, FIONREAD, &pending) != 0) return std::nullopt;
  if (pending == 0) return gen_.load();
  std::lock_guard lock(drain_mu_);
  // Moved before the queue is emptied: a look that finds it empty after this drain
  // then finds the count moved too.
  gen_.fetch_add(1);
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      if (ev->mask & kLost) lost_.store(true);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
  if (lost_.load()) return std::nullopt;
  return gen_.load();
}

}  // namespace zar::platform
