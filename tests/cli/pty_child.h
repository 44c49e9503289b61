// A forked copy of the test process whose standard streams are a pseudo-terminal:
// the console prompts of init and user are driven through it by what they print and
// by the terminal's echo flag (a hidden read switches echo off before it reads).
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

namespace zar::cli::testing {

class PtyChild {
 public:
  // Runs body in dir in the child, whose exit code is body's.
  PtyChild(const std::string& dir, const std::function<int()>& body) {
    struct winsize ws = {24, 200, 0, 0};
    std::cout.flush();
    std::cerr.flush();
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      int code = ::chdir(dir.c_str()) == 0 ? body() : 127;
      std::cout.flush();
      std::cerr.flush();
      ::_exit(code);
    }
  }
  ~PtyChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  bool Started() const { return pid_ > 0; }
  void Type(std::string_view keys) {
    while (!keys.empty()) {
      ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n <= 0) return;
      keys.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until wanted appears after the previous match; false at the deadline.
  bool WaitFor(std::string_view wanted) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      size_t at = screen_.find(wanted, mark_);
      if (at != std::string::npos) {
        mark_ = at + wanted.size();
        return true;
      }
      if (!readSome(deadline)) return false;
    }
  }
  // Waits until the terminal's echo is off, as it is while a password is read.
  bool WaitEchoOff() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      termios t{};
      if (::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // Reads what is left and returns the child's exit code (-1 when it did not exit).
  int Wait() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (readSome(deadline)) {
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& Screen() const { return screen_; }

 private:
  // False at the deadline or once the child closed the terminal.
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the child's side is closed
    screen_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::string screen_;
  size_t mark_ = 0;
};

}  // namespace zar::cli::testing
