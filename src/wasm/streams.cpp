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

void Pipe::growLocked(size_t need) {
  size_t to = std::min(capacity_, std::max({need, ring_.size() * 2, size_t{4096}}));
  if (to <= ring_.size()) return;
  std::string grown(to, '\0');
  size_t first = std::min(size_, ring_.size() - head_);
  if (size_ > 0) {
    std::memcpy(grown.data(), ring_.data() + head_, first);
    std::memcpy(grown.data() + first, ring_.data(), size_ - first);
  }
  ring_ = std::move(grown);
  head_ = 0;
}

Result<size_t> Pipe::Read(std::span<uint8_t> buf, const StopFn& stop) {
  if (buf.empty()) return 0;
  std::unique_lock lock(mu_);
  while (size_ == 0 && !write_closed_) {
    if (stop) {
      if (auto why = stop()) return Fail(*why);
      cv_.wait_for(lock, kStopPollInterval);
    } else {
      cv_.wait(lock);
    }
  }
  if (size_ == 0) return 0;
  size_t n = std::min(buf.size(), size_);
  size_t first = std::min(n, ring_.size() - head_);
  std::memcpy(buf.data(), ring_.data() + head_, first);
  std::memcpy(buf.data() + first, ring_.data(), n - first);
  head_ = (head_ + n) % ring_.size();
  size_ -= n;
  if (size_ == 0) head_ = 0;
  cv_.notify_all();
  return n;
}

Status Pipe::Write(std::span<const uint8_t> buf, const StopFn& stop) {
  std::unique_lock lock(mu_);
  size_t done = 0;
  while (done < buf.size()) {
    if (read_closed_) return Fail(ErrClosedPipe);
    if (write_closed_) return Fail(ErrClosedPipe);
    if (size_ + (buf.size() - done) > ring_.size() && ring_.size() < capacity_) growLocked(size_ + buf.size() - done);
    size_t room = ring_.size() - size_;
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
    size_t tail = (head_ + size_) % ring_.size();
    size_t first = std::min(n, ring_.size() - tail);
    std::memcpy(ring_.data() + tail, buf.data() + done, first);
    std::memcpy(ring_.data(), buf.data() + done + first, n - first);
    size_ += n;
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
  size_ = 0;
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
