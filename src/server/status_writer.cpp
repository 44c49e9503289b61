#include "server/status_writer.h"

namespace zar::server {

void statusWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
  inner_.WriteHeader(status);
}

Status statusWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  return inner_.Write(data);
}

Status statusWriter::Flush() {
  if (!inner_.CanFlush()) return {};
  return inner_.Flush();
}

void noteFaultCause(net::ResponseWriter& w, std::string_view cause) {
  for (net::ResponseWriter* at = &w; at; at = at->Unwrap()) {
    if (auto* sw = dynamic_cast<statusWriter*>(at)) sw->fault_cause_ = std::string(cause);
  }
}

}  // namespace zar::server
