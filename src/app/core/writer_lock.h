// One writer's hold over a file-backed store of the project: the room's own mutex (for
// the threads of this process) and a lock file (for other processes), taken in that
// order and released together. Move-only; one owner at a time.
#pragma once

#include <mutex>
#include <utility>

#include "base/filelock.h"

namespace zar::app {

class WriterLock {
 public:
  WriterLock(std::unique_lock<std::mutex> mu, base::FileLock file) : mu_(std::move(mu)), file_(std::move(file)) {}

 private:
  std::unique_lock<std::mutex> mu_;
  base::FileLock file_;
};

}  // namespace zar::app
