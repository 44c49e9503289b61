// Crash injection for the recovery suites: work runs in a forked child, which tells the
// parent through a pipe once it stands where the crash belongs; the parent then kills it
// with SIGKILL, at once or after a delay, as a power cut or the OOM killer would.
// One call at a time per test; the child sees the parent's memory as of the fork.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace zar::testing {

// What became of the child.
struct CrashResult {
  bool reached = false;  // the child said it got to its point
  bool killed = false;   // it ended by the SIGKILL rather than on its own
  int code = -1;         // its exit code when it ended on its own

  std::string Describe() const {
    if (killed) return reached ? "killed at its point" : "killed before its point";
    return "exited with " + std::to_string(code) + (reached ? " after its point" : " before its point");
  }
};

// Runs body in a child. body calls its argument once the point is reached and then
// blocks or keeps working; a body that returns ends the child with code 3, and a
// failure it meets should end it with another code (::_exit) rather than an exception.
inline CrashResult KillChildAt(const std::function<void(const std::function<void()>& reached)>& body,
                               std::chrono::microseconds after = {}) {
  CrashResult r;
  int fds[2];
  if (::pipe(fds) != 0) return r;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return r;
  }
  if (pid == 0) {
    ::close(fds[0]);
    const int w = fds[1];
    body([w] {
      char x = 'x';
      (void)!::write(w, &x, 1);
    });
    // No destructors or atexit handlers: they belong to the parent's test process.
    ::_exit(3);
  }
  ::close(fds[1]);
  char x = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &x, 1);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  r.reached = n == 1;
  if (r.reached && after.count() > 0) std::this_thread::sleep_for(after);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  return r;
}

}  // namespace zar::testing
