// The bytes this process has read through system calls so far (rchar of
// /proc/self/io), less the reads of /proc/self/io that told it, so two calls around a
// piece of work differ by exactly what that work read.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace zar::testing {

inline int64_t ReadChars() {
  // The kernel prints the figure before it counts the read that returns it, so each
  // call subtracts what the calls before it read.
  static int64_t own_before = 0, own_last = 0;
  int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return -1;
  std::string text(buf, static_cast<size_t>(n));
  size_t at = text.find("rchar:");
  if (at == std::string::npos) return -1;
  own_before += own_last;
  own_last = n;
  return std::stoll(text.substr(at + 6)) - own_before;
}

}  // namespace zar::testing
