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

}  // namespace zar::server
