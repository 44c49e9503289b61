// Whether anything in one folder changed since the last look, asked on every request
// at the cost of one ioctl in place of a stat per file: an inotify watch on the folder
// (its own entries, not its subfolders). The kernel queues an event before the call
// that made the change returns, so a change finished before a look is seen by it.
// Thread-safe; shared by every reader of the same folder in the process.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zar::platform {

class FolderChanges {
 public:
  // The process's one watch of dir, made on first use; null when inotify cannot watch
  // it (no such folder, the instance limit reached).
  static std::shared_ptr<FolderChanges> For(const std::string& dir);
  ~FolderChanges();
  FolderChanges(const FolderChanges&) = delete;
  FolderChanges& operator=(const FolderChanges&) = delete;

  // A count that moves after every change of an entry of the folder (written,
  // created, removed, renamed, its mode or times changed), or nothing once the watch
  // was lost (the folder removed or moved, lost events): then take stamps every time.
  // Take it before the stamps it vouches for, so a change between the two moves it.
  std::optional<uint64_t> Generation();

  // Whether every change of the file at path shows in its folder's watch: not for a
  // link (its target may change elsewhere) nor a file with other names. A missing file
  // would appear in the folder.
  static bool ShowsChangesOf(const std::string& path);

  // While one is open on a thread, each watch is asked once there and its later looks
  // on that thread answer the first one's count: for one request that writes nothing
  // the watches vouch for between its looks, so what it answers is as the folders
  // stood at its first look. A count older than the last is always safe to vouch
  // with; it may only make a kept value be checked again.
  class SharedLooks {
   public:
    SharedLooks();
    ~SharedLooks();
    SharedLooks(const SharedLooks&) = delete;
    SharedLooks& operator=(const SharedLooks&) = delete;

   private:
    friend class FolderChanges;
    struct Seen {
      uint64_t watch = 0;
      std::optional<uint64_t> gen;
    };
    SharedLooks* outer_;
    // Past these few slots a look is simply not kept.
    std::array<Seen, 8> seen_{};
    size_t used_ = 0;
    bool fresh_ = false;  // LookAfresh was called: share nothing more
  };
  // Ends the sharing of the innermost open SharedLooks of this thread: every look after
  // it asks afresh, as for code that may write between two looks.
  static void LookAfresh();

 private:
  explicit FolderChanges(int fd);
  std::optional<uint64_t> look();
  const int fd_;
  // Process-unique, so a watch made where a closed one lived is never taken for it.
  const uint64_t id_;
  std::atomic<uint64_t> gen_{1};
  std::atomic<bool> lost_{false};
  std::mutex drain_mu_;
};

// Whether anything in any of several folders and files changed since the last look, one
// ioctl for them all: one inotify instance holding a watch on each folder's own entries
// and on each file itself, so a file written through another of its names shows too. For
// a reader that keeps what it made from the files of a whole tree of folders. Not
// shared: each owner watches its own set. Thread-safe.
class FolderSetChanges {
 public:
  // An empty set; null when inotify gives no instance.
  static std::unique_ptr<FolderSetChanges> Make();
  ~FolderSetChanges();
  FolderSetChanges(const FolderSetChanges&) = delete;
  FolderSetChanges& operator=(const FolderSetChanges&) = delete;

  // Watches the folder or file at path, never a link in its place; false when it cannot
  // be watched. Add each before the first Generation that vouches for it.
  bool Add(const std::string& path);
  // The paths watched, in the order they were added.
  std::vector<std::string> Folders() const;
  // As FolderChanges::Generation, for everything in the set; nothing once any folder or
  // file of it was removed or moved away, or events were lost.
  std::optional<uint64_t> Generation();

 private:
  explicit FolderSetChanges(int fd) : fd_(fd) {}
  const int fd_;
  std::atomic<uint64_t> gen_{1};
  std::atomic<bool> lost_{false};
  mutable std::mutex mu_;  // the folder list and the draining of the queue
  std::vector<std::string> folders_;
};

}  // namespace zar::platform
