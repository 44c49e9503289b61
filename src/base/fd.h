// An owned file descriptor, closed when the owner goes away. Not shared: one owner at a
// time (move-only).
#pragma once

namespace zar::base {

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

}  // namespace zar::base
