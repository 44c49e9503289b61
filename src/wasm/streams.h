// Standard streams of WASI guests: in-memory pipes between a host thread and a
// running guest, capture buffers and fixed inputs. All of them are safe to use from
// the guest's thread and host threads at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::wasm {

// Why a running guest must stop, or nothing while it may go on. Polled between
// instruction slices and while a WASI call waits (see StopOnDone in runtime.h).
using StopFn = std::function<std::optional<Error>()>;

inline const Sentinel ErrClosedPipe{"wasm: write on closed pipe"};

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Reads up to buf.size() bytes, waiting for at least one; 0 means end of input.
  virtual Result<size_t> Read(std::span<uint8_t> buf, const StopFn& stop) = 0;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Writes all of buf, waiting for room when the stream is bounded.
  virtual Status Write(std::span<const uint8_t> buf, const StopFn& stop) = 0;
};

// A bounded byte pipe. Writers wait while it is full; readers wait while it is
// empty and the write end is open. Writing after CloseRead fails with ErrClosedPipe.
// The bytes sit in a ring that grows on demand up to the capacity and is then reused,
// so a steady stream allocates nothing and moves no byte twice.
class Pipe : public InputStream, public OutputStream {
 public:
  explicit Pipe(size_t capacity = 1 << 20);

  Result<size_t> Read(std::span<uint8_t> buf, const StopFn& stop) override;
  Status Write(std::span<const uint8_t> buf, const StopFn& stop) override;
  // Host-side forms that wait without a stop signal.
  Result<size_t> Read(std::span<uint8_t> buf) { return Read(buf, {}); }
  Status Write(std::string_view bytes);
  // Reads exactly buf.size() bytes; ErrUnexpectedEof when the writer closes first.
  Status ReadFull(std::span<uint8_t> buf);

  // The writer is done: readers see the end once the pipe is drained.
  void CloseWrite();
  // The reader is gone: pending and later writes fail.
  void CloseRead();

 private:
  // Makes the ring hold at least need bytes (at most capacity_), keeping the unread ones.
  void growLocked(size_t need);

  std::mutex mu_;
  std::condition_variable cv_;
  std::string ring_;  // storage; unread bytes are the size_ from head_ on, wrapping
  size_t head_ = 0;
  size_t size_ = 0;
  size_t capacity_;
  bool write_closed_ = false;
  bool read_closed_ = false;
};

inline const Sentinel ErrUnexpectedEof{"unexpected EOF"};

// Collects everything written; Text may be called while a guest still writes.
class Buffer : public OutputStream {
 public:
  // limit 0 keeps everything; beyond a limit later bytes are dropped.
  explicit Buffer(size_t limit = 0) : limit_(limit) {}
  Status Write(std::span<const uint8_t> buf, const StopFn& stop) override;
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
  size_t limit_;
};

// A fixed input, then the end.
class BytesInput : public InputStream {
 public:
  explicit BytesInput(std::string bytes) : data_(std::move(bytes)) {}
  Result<size_t> Read(std::span<uint8_t> buf, const StopFn& stop) override;

 private:
  std::mutex mu_;
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace zar::wasm
