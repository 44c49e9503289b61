#include "cli/prompt.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>

#include "base/oserror.h"
#include "platform/terminal.h"

namespace zar::cli {

LineReader::LineReader(int fd, size_t buffer) : fd_(fd), chunk_(std::max<size_t>(buffer, 1)) {}

Result<Line> LineReader::ReadLine(size_t limit) {
  Line line;
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      if (nl - pos_ > limit) return Fail(Errorf("line longer than %d bytes", static_cast<int64_t>(limit)));
      line.text.assign(buf_, pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return line;
    }
    if (buf_.size() - pos_ > limit) return Fail(Errorf("line longer than %d bytes", static_cast<int64_t>(limit)));
    // Keep only the unread tail before reading more.
    buf_.erase(0, pos_);
    pos_ = 0;
    size_t have = buf_.size();
    buf_.resize(have + chunk_);
    ssize_t n = ::read(fd_, buf_.data() + have, chunk_);
    if (n < 0) {
      int code = errno;
      buf_.resize(have);
      if (code == EINTR) continue;
      return Fail(base::OsErr("read", "stdin", code));
    }
    buf_.resize(have + static_cast<size_t>(n));
    if (n == 0) {
      line.text = std::move(buf_);
      buf_.clear();
      line.eof = true;
      return line;
    }
  }
}

bool isConsole(int fd) { return platform::IsTerminal(fd); }

Result<std::string> readPlainLine(int fd, size_t limit) {
  LineReader in(fd);
  Line line = ZAR_TRY(in.ReadLine(limit));
  std::string& text = line.text;
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return std::move(text);
}

Result<std::string> readHiddenLine(std::ostream& err, int in_fd, std::string_view prompt) {
  err << prompt;
  err.flush();
  // The prompt and the line end go to err, which may not be a file descriptor;
  // ReadPassword is handed none to write to.
  auto line = platform::ReadPassword("", in_fd, -1);
  err << "\n";
  err.flush();
  return line;
}

}  // namespace zar::cli
