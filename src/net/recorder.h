// Recorder is a ResponseWriter that keeps the response in memory, for tests of
// handlers and for middleware that must see a reply before sending it. Not
// thread-safe: one handler task writes, the caller reads after it returns.
#pragma once

#include <string>

#include "net/http.h"

namespace zar::net {

class Recorder : public ResponseWriter {
 public:
  Header& Headers() override { return headers_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  // Marks the response flushed (Flushed() turns true); nothing else to send.
  Status Flush() override;
  Status SetWriteDeadline(std::optional<Clock::time_point> deadline) override;
  Status SetReadDeadline(std::optional<Clock::time_point> deadline) override;

  // The status written, 200 once a body was written without one, 0 before either.
  int Code() const { return code_; }
  const std::string& Body() const { return body_; }
  bool Flushed() const { return flushed_; }
  // True once a handler lifted the write deadline (long streams do).
  bool WriteDeadlineLifted() const { return write_deadline_lifted_; }
  // The header as it was when the status was written (later changes are ignored,
  // as on a real connection).
  const Header& SentHeaders() const { return code_ ? sent_ : headers_; }

 private:
  Header headers_;
  Header sent_;
  int code_ = 0;
  std::string body_;
  bool flushed_ = false;
  bool write_deadline_lifted_ = false;
};

}  // namespace zar::net
