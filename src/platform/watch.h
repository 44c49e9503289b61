// File-system change notification over inotify: non-recursive watches added and
// removed per folder, events with an absolute path and a set of operations, and a
// distinguished overflow when the kernel dropped events. A Notifier is owned by one
// thread (Add, Remove, Read); only Wake may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fd.h"

namespace zar::platform {

// The operations an event carries (a bit set).
enum WatchOp : uint32_t {
  kWatchCreate = 1,
  kWatchWrite = 2,
  kWatchRemove = 4,
  kWatchRename = 8,
  kWatchChmod = 16,
};

// The kernel's event queue overflowed: changes may have been missed.
inline const Sentinel ErrWatchOverflow{"watch: event queue overflow"};

struct WatchEvent {
  std::string Path;  // absolute: the watched folder joined with the entry's name
  uint32_t Ops = 0;  // WatchOp bits
};

// What one Read returned.
struct WatchBatch {
  std::vector<WatchEvent> Events;
  bool Overflow = false;  // the kernel reported lost events
  bool Woken = false;     // Wake was called
  // Watched folders whose watch the kernel ended (removed, unmounted): no further
  // change of them is reported.
  std::vector<std::string> Dropped;
};

class Notifier {
 public:
  // A new inotify instance with its wake-up descriptor.
  static Result<std::unique_ptr<Notifier>> Create();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Watches the entries of folder dir (not its subfolders); again for the same folder is fine.
  Status Add(const std::string& dir);
  // Drops the watch of dir; an unknown folder is an error.
  Status Remove(const std::string& dir);
  // Waits up to timeout (negative: without limit) for events or a Wake.
  Result<WatchBatch> Read(std::chrono::milliseconds timeout);
  // Ends a waiting Read early. Thread-safe.
  void Wake();
  // Folders currently watched.
  size_t Count() const { return by_wd_.size(); }
  // What has been reported so far, without waiting; never Woken.
  Result<WatchBatch> Drain();
  // The inotify descriptor, for Queued.
  int EventFd() const { return ino_.Get(); }
  // Whether events wait to be read on the inotify descriptor fd; true when that
  // cannot be told. Needs nothing of a Notifier, so a caller may look without the
  // lock that guards one.
  static bool Queued(int fd);

 private:
  Notifier(Fd ino, Fd wake) : ino_(std::move(ino)), wake_(std::move(wake)) {}
  // Reads the queued events into out until none is left.
  Status readEvents(WatchBatch& out);
  Fd ino_;
  Fd wake_;  // an eventfd
  std::map<int, std::string> by_wd_;
  std::map<std::string, int> by_path_;
};

}  // namespace zar::platform
