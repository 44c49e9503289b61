#include "net/recorder.h"

namespace zar::net {

void Recorder::WriteHeader(int status) {
  if (code_) return;
  code_ = status;
  sent_ = headers_;
}

Status Recorder::Write(std::string_view data) {
  if (!code_) WriteHeader(200);
  body_.append(data);
  return {};
}

Status Recorder::Flush() {
  if (!code_) WriteHeader(200);
  flushed_ = true;
  return {};
}

Status Recorder::SetWriteDeadline(std::optional<Clock::time_point> deadline) {
  write_deadline_lifted_ = !deadline;
  return {};
}

Status Recorder::SetReadDeadline(std::optional<Clock::time_point>) { return {}; }

}  // namespace zar::net
