#include "wasm/streams.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace zar::wasm {

namespace {
// Waiting threads wake this often to ask the stop signal, which has no way to wake
// them itself.
constexpr auto kStopPollInterval = std::chrono::milliseconds(5);
}  // namespace

Pipe::Pipe(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

Result<size_t> Pipe::Read(std::span<uint8_t> buf, const StopFn& stop) {
  if (buf.empty()) return 0;
  std::unique_lock lock(mu_);
  while (head_ == buf_.size() && !write_closed_) {
    if (stop) {
      if (auto why = stop()) return Fail(*why);
      cv_.wait_for(lock, kStopPollInterval);
    } else {
      cv_.wait(lock);
    }
  }
  size_t n = std::min(buf.size(), buf_.size() - head_);
  std::memcpy(buf.data(), buf_.data() + head_, n);
  head_ += n;
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  } else if (head_ > capacity_) {
    buf_.erase(0, head_);
    head_ = 0;
  }
  cv_.notify_all();
  return n;
}

Status Pipe::Write(std::span<const uint8_t> buf, const StopFn& stop) {
  std::unique_lock lock(mu_);
  size_t done = 0;
  while (done < buf.size()) {
    if (read_closed_) return Fail(ErrClosedPipe);
    if (write_closed_) return Fail(ErrClosedPipe);
    size_t room = capacity_ > buf_.size() - head_ ? capacity_ - (buf_.size() - head_) : 0;
    if (room == 0) {
      if (stop) {
        if (auto why = stop()) return Fail(*why);
        cv_.wait_for(lock, kStopPollInterval);
      } else {
        cv_.wait(lock);
      }
      continue;
    }
    size_t n = std::min(room, buf.size() - done);
    buf_.append(reinterpret_cast<const char*>(buf.data()) + done, n);
    done += n;
    cv_.notify_all();
  }
  return {};
}

Status Pipe::Write(std::string_view bytes) {
  return Write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), {});
}

Status Pipe::ReadFull(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = ZAR_TRY(Read(buf.subspan(done), {}));
    if (n == 0) return Fail(ErrUnexpectedEof);
    done += n;
  }
  return {};
}

void Pipe::CloseWrite() {
  std::lock_guard lock(mu_);
  write_closed_ = true;
  cv_.notify_all();
}

void Pipe::CloseRead() {
  std::lock_guard lock(mu_);
  read_closed_ = true;
  buf_.clear();
  head_ = 0;
  cv_.notify_all();
}

Status Buffer::Write(std::span<const uint8_t> buf, const StopFn&) {
  std::lock_guard lock(mu_);
  size_t n = buf.size();
  if (limit_ > 0) n = std::min(n, limit_ > data_.size() ? limit_ - data_.size() : 0);
  data_.append(reinterpret_cast<const char*>(buf.data()), n);
  return {};
}

std::string Buffer::Text() const {
  std::lock_guard lock(mu_);
  return data_;
}

Result<size_t> BytesInput::Read(std::span<uint8_t> buf, const StopFn&) {
  std::lock_guard lock(mu_);
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace zar::wasm
