// Request bodies and answer sinks in memory, for the transfer layer's suites.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "net/curl.h"

namespace zar::net::testbodies {

// A body over bytes it keeps.
class BytesBody final : public TransferBody {
 public:
  explicit BytesBody(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> Read(char* out, size_t n) override {
    const size_t k = std::min(n, bytes_.size() - at_);
    std::memcpy(out, bytes_.data() + at_, k);
    at_ += k;
    return k;
  }
  Status Rewind() override {
    at_ = 0;
    return {};
  }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

// A sink that keeps what it got.
class CollectSink final : public TransferSink {
 public:
  Status Write(std::string_view b) override {
    got.append(b);
    return {};
  }
  std::string got;
};

}  // namespace zar::net::testbodies
