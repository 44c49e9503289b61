// Changes that leave a file's look as it was, and waits on the clock changes are stamped
// with: for the tests of what is kept while files show the facts they had.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "base/filefacts.h"

namespace zar::testing {

// Writes text over the file at path in place (the same inode), text being as long as what
// it holds, and puts its modification time back: only its change time tells the edit.
inline void EditKeepingSizeAndTime(const std::string& path, std::string_view text) {
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0) << path;
  ASSERT_EQ(static_cast<size_t>(before.st_size), text.size()) << path;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size())) << path;
  ::close(fd);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Returns once the file-system clock has moved on twice from now: every change made
// before has a change time well before any look taken after, so what is looked at after
// counts as settled (base::SettledBefore).
inline void AfterFsClockTicks() {
  for (int tick = 0; tick < 2; ++tick) {
    const int64_t now = base::FsClockNow();
    while (base::FsClockNow() <= now) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace zar::testing
