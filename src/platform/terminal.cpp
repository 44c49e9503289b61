#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"

namespace zar::platform {

namespace {

// A password longer than this is a pasted file, not a password.
constexpr std::size_t kPasswordLimit = 64 * 1024;

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a prompt that cannot be shown does not stop the read
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Byte by byte, so nothing after the line is taken from a shared stdin.
Result<std::string> readLine(int fd) {
  std::string line;
  bool any = false;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", "password", errno));
    }
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    if (line.size() >= kPasswordLimit) return Fail(Errorf("read password: longer than %d bytes", kPasswordLimit));
    line.push_back(c);
  }
  if (!any) return Fail(ErrNoPassword);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Puts the terminal's settings back however the read ends.
class EchoOff {
 public:
  EchoOff(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  ~EchoOff() { ::tcsetattr(fd_, TCSAFLUSH, &saved_); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_;
};

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

int TerminalWidth(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

Result<std::string> ReadPassword(std::string_view prompt, int in_fd, int prompt_fd) {
  writeAll(prompt_fd, prompt);
  termios saved;
  if (::tcgetattr(in_fd, &saved) != 0) return readLine(in_fd);  // not a terminal
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Canonical mode keeps line editing (backspace) and ISIG keeps Ctrl-C working.
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(in_fd, TCSAFLUSH, &quiet) != 0) return Fail(base::OsErr("tcsetattr", "", errno));
  Result<std::string> line;
  {
    EchoOff restore(in_fd, saved);
    line = readLine(in_fd);
  }
  // The user's Enter was not echoed.
  writeAll(prompt_fd, "\n");
  return line;
}

}  // namespace zar::platform
