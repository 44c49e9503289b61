// statusWriter wraps a ResponseWriter and records the first status of the
// response, so the request log and the write log can report it. Everything else
// passes through, and Unwrap lets deadline changes and WebSocket upgrades reach the
// real connection (an upgrade is recorded as 101). One per request; not shared.
#pragma once

#include <string>
#include <string_view>

#include "net/http.h"

namespace zar::server {

class statusWriter : public net::ResponseWriter {
 public:
  explicit statusWriter(net::ResponseWriter& inner) : inner_(inner) {}

  net::Header& Headers() override { return inner_.Headers(); }
  // Records status when none is recorded yet, then always passes it on.
  void WriteHeader(int status) override;
  // Records 200 when no status is recorded yet, then passes the bytes on.
  Status Write(std::string_view data) override;
  // Passes the flush on when the wrapped writer can flush; nothing otherwise.
  Status Flush() override;
  bool CanFlush() const override { return inner_.CanFlush(); }
  Status SetWriteDeadline(std::optional<net::Clock::time_point> deadline) override {
    return inner_.SetWriteDeadline(deadline);
  }
  Status SetReadDeadline(std::optional<net::Clock::time_point> deadline) override {
    return inner_.SetReadDeadline(deadline);
  }
  net::ResponseWriter* Unwrap() override { return &inner_; }

  // The recorded status; 0 until the first status is known.
  int status() const { return status_; }
  // What a handler said caused the fault it answered with a bare "internal error"; ""
  // when it said nothing.
  const std::string& faultCause() const { return fault_cause_; }

 private:
  friend void noteFaultCause(net::ResponseWriter& w, std::string_view cause);

  net::ResponseWriter& inner_;
  int status_ = 0;
  std::string fault_cause_;
};

// Hands the cause of a host fault to every statusWriter w wraps (through Unwrap), so
// the request log can name it while the client still reads only "internal error".
void noteFaultCause(net::ResponseWriter& w, std::string_view cause);

}  // namespace zar::server
