// Facts about other processes by pid, read from kill(2) and /proc, and stopping
// a process we did not spawn. Pids can be reused once a process is reaped: these
// answer for whatever process holds the number now. Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace zar::platform {

// True when pid names a running process, also one we may not signal (EPERM);
// zombies (ended, waiting to be reaped) are not alive.
bool IsAlive(pid_t pid);
// The process's arguments from /proc/<pid>/cmdline; empty for kernel threads, zombies
// and, for a moment, a process in the middle of exec.
Result<std::vector<std::string>> CommandLine(pid_t pid);
// The program file the process runs (/proc/<pid>/exe); " (deleted)" is appended by the kernel when it was removed.
Result<std::string> ExecutablePath(pid_t pid);
// Our own program file (where it was when it started; see ExecutablePath).
Result<std::string> SelfExecutable();
// What starts a child running this very program: "/proc/self/exe", our own image,
// which still runs what we run after the program file was replaced or removed (an
// upgrade in place), where SelfExecutable names a file that is gone or another program.
std::string SelfImage();
// The TCP ports the process listens on, in the order of its file descriptors (so the
// first listener it opened comes first); read from /proc/<pid>/fd and its net/tcp
// tables, so only a process we may inspect answers.
Result<std::vector<int>> ListeningPorts(pid_t pid);
// SIGTERM, then SIGKILL when the process is still alive after grace; returns once it is gone.
// A process that is already gone is success.
Status TerminatePid(pid_t pid, std::chrono::milliseconds grace);

}  // namespace zar::platform
