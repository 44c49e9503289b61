// An owned file descriptor, closed when the owner goes away, and the few
// whole-buffer reads and writes the process layer needs on pipes.
// An Fd is not shared: one owner at a time (move-only); the free functions are thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::platform {

class Fd {
 public:
  Fd() = default;
  // Takes ownership of fd (-1 for none).
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  // The descriptor, or -1.
  int Get() const { return fd_; }
  // True when a descriptor is held.
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }
  // Gives up ownership without closing.
  int Release();
  // Closes the held descriptor (errors ignored: nothing useful can follow them) and takes fd.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;  // -1 when empty
};

// Both ends of a pipe, close-on-exec so no child inherits them by accident.
struct PipeEnds {
  Fd read;
  Fd write;
};

// A new pipe with O_CLOEXEC on both ends.
Result<PipeEnds> MakePipe();
// Reads until end of file; fails once more than limit bytes arrive.
Result<std::string> ReadAll(const Fd& fd, std::size_t limit);
// Writes all of data, retrying short writes and EINTR.
Status WriteAll(const Fd& fd, std::string_view data);

}  // namespace zar::platform
