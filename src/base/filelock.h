// An exclusive advisory lock on a lock file, held across processes: flock(2) on a
// file kept beside the data it guards, so every writer that opens the same lock file
// waits for the one holding it. The lock ends when the object goes away (or the
// process dies). One FileLock belongs to one owner; it is not shared between threads.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace zar::base {

class FileLock {
 public:
  // Opens path (created with mode 0600 when missing, never through a symbolic link)
  // and waits for the exclusive lock. The folder holding path must exist.
  static Result<FileLock> Acquire(const std::string& path);
  // Acquire without waiting: none when another owner holds the lock.
  static Result<std::optional<FileLock>> TryAcquire(const std::string& path);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  void release();
  int fd_ = -1;  // the locked open file; -1 only after a move
};

}  // namespace zar::base
