// The transports' bridges to the transfer layer (net/curl.h): a Reader as the body of a
// transfer and a Sink as where an answer's body goes.
#pragma once

#include <string_view>

#include "net/curl.h"
#include "remotes/blob.h"

namespace zar::remotes {

class readerBody final : public net::TransferBody {
 public:
  explicit readerBody(Reader& r) : r_(r) {}
  Result<size_t> Read(char* out, size_t n) override { return r_.Read(out, n); }
  Status Rewind() override { return r_.Rewind(); }

 private:
  Reader& r_;
};

class sinkOf final : public net::TransferSink {
 public:
  explicit sinkOf(Sink& s) : s_(s) {}
  Status Write(std::string_view bytes) override { return s_.Write(bytes); }
  bool Idle() override { return s_.Idle(); }

 private:
  Sink& s_;
};

}  // namespace zar::remotes
