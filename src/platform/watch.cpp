#include "platform/watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/oserror.h"

namespace zar::platform {
namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR | IN_EXCL_UNLINK;

uint32_t opsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kWatchCreate;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) ops |= kWatchWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kWatchRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kWatchRename;
  if (mask & IN_ATTRIB) ops |= kWatchChmod;
  return ops;
}

}  // namespace

Result<std::unique_ptr<Notifier>> Notifier::Create() {
  Fd ino(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!ino) return Fail(base::OsErr("inotify_init1", "", errno));
  Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return Fail(base::OsErr("eventfd", "", errno));
  return std::unique_ptr<Notifier>(new Notifier(std::move(ino), std::move(wake)));
}

Status Notifier::Add(const std::string& dir) {
  int wd = ::inotify_add_watch(ino_.Get(), dir.c_str(), kMask);
  if (wd < 0) return Fail(base::OsErr("inotify_add_watch", dir, errno));
  if (auto old = by_wd_.find(wd); old != by_wd_.end() && old->second != dir) by_path_.erase(old->second);
  by_wd_[wd] = dir;
  by_path_[dir] = wd;
  return {};
}

Status Notifier::Remove(const std::string& dir) {
  auto it = by_path_.find(dir);
  if (it == by_path_.end()) return Fail(base::OsErr("inotify_rm_watch", dir, EINVAL));
  const int wd = it->second;
  by_path_.erase(it);
  by_wd_.erase(wd);
  if (::inotify_rm_watch(ino_.Get(), wd) != 0) return Fail(base::OsErr("inotify_rm_watch", dir, errno));
  return {};
}

void Notifier::Wake() {
  uint64_t one = 1;
  // A full counter already means "woken".
  [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
}

Status Notifier::readEvents(WatchBatch& out) {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(ino_.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return Fail(base::OsErr("read", "inotify", errno));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        out.Overflow = true;
        continue;
      }
      auto it = by_wd_.find(ev->wd);
      if (it == by_wd_.end()) continue;
      std::string path = it->second;
      if (ev->mask & IN_IGNORED) {
        // The kernel dropped the watch (folder removed or unmounted).
        by_path_.erase(path);
        by_wd_.erase(it);
        out.Dropped.push_back(std::move(path));
        continue;
      }
      const uint32_t ops = opsOf(ev->mask);
      if (ops == 0) continue;
      if (ev->len > 0) {
        std::string_view name(ev->name, ::strnlen(ev->name, ev->len));
        path += '/';
        path += name;
      }
      out.Events.push_back({std::move(path), ops});
    }
  }
  return {};
}

bool Notifier::Queued(int fd) {
  int pending = 0;
  return ::ioctl(fd, FIONREAD, &pending) != 0 || pending != 0;
}

Result<WatchBatch> Notifier::Drain() {
  // The descriptor does not block: with nothing reported this is one read.
  WatchBatch out;
  ZAR_CHECK(readEvents(out));
  return out;
}

Result<WatchBatch> Notifier::Read(std::chrono::milliseconds timeout) {
  WatchBatch out;
  pollfd fds[2] = {{ino_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
  const int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout.count(), INT_MAX));
  int r = ::poll(fds, 2, ms);
  if (r < 0) {
    if (errno == EINTR) return out;
    return Fail(base::OsErr("poll", "", errno));
  }
  if (fds[1].revents & POLLIN) {
    uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(wake_.Get(), &v, sizeof v);
    out.Woken = true;
  }
  if (!(fds[0].revents & POLLIN)) return out;
  ZAR_CHECK(readEvents(out));
  return out;
}

}  // namespace zar::platform
