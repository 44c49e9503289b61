#include "platform/proc.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include "base/oserror.h"
#include "platform/fd.h"

namespace zar::platform {

namespace {

// Large enough for any argument list the kernel accepts at exec (ARG_MAX is far below).
constexpr std::size_t kProcFileLimit = 8u << 20;
// How long a SIGKILLed process may take to disappear (it may sit in an uninterruptible wait).
constexpr std::chrono::seconds kKillWait{10};

Result<std::string> readProcFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(base::OsErr("open", path, errno));
  auto data = ReadAll(fd, kProcFileLimit);
  if (!data) return Fail(Wrap(data.error(), path));
  return data;
}

Result<std::string> readLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(base::OsErr("readlink", path, errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);  // possibly truncated: try again with room to spare
  }
}

// Polls until pid is gone or deadline passes, starting fast for processes that exit at once.
bool waitGone(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  auto step = std::chrono::milliseconds(2);
  for (;;) {
    if (!IsAlive(pid)) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

bool IsAlive(pid_t pid) {
  // pid 0 and negative pids address process groups in kill(2), never one process.
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  auto stat = readProcFile(Sprintf("/proc/%d/stat", pid));
  if (!stat) return base::OsCode(stat.error()) != ENOENT && base::OsCode(stat.error()) != ESRCH;
  // "pid (comm) S ...": comm may itself hold spaces and parentheses, so take the last ')'.
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X';
}

Result<std::vector<std::string>> CommandLine(pid_t pid) {
  if (pid <= 0) return Fail(Errorf("proc: invalid pid %d", pid));
  std::string data = ZAR_TRY(readProcFile(Sprintf("/proc/%d/cmdline", pid)));
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < data.size()) {
    auto nul = data.find('\0', start);
    if (nul == std::string::npos) nul = data.size();  // a process may overwrite its arguments without the final NUL
    args.emplace_back(data, start, nul - start);
    start = nul + 1;
  }
  return args;
}

Result<std::string> ExecutablePath(pid_t pid) {
  if (pid <= 0) return Fail(Errorf("proc: invalid pid %d", pid));
  return readLink(Sprintf("/proc/%d/exe", pid));
}

Result<std::string> SelfExecutable() { return readLink("/proc/self/exe"); }

std::string SelfImage() { return "/proc/self/exe"; }

Result<std::vector<int>> ListeningPorts(pid_t pid) {
  if (pid <= 0) return Fail(Errorf("proc: invalid pid %d", pid));
  // The socket inodes the process holds, by descriptor number.
  const std::string fd_dir = Sprintf("/proc/%d/fd", pid);
  // A deleter type of its own: closedir's nonnull attribute does not belong in a template argument.
  struct closeDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, closeDir> dir(::opendir(fd_dir.c_str()));
  if (!dir) return Fail(base::OsErr("open", fd_dir, errno));
  std::vector<std::pair<int, std::string>> sockets;
  while (dirent* ent = ::readdir(dir.get())) {
    char* end = nullptr;
    long fd = std::strtol(ent->d_name, &end, 10);
    if (end == ent->d_name || *end != '\0') continue;
    auto target = readLink(fd_dir + "/" + ent->d_name);
    if (!target || !target->starts_with("socket:[") || !target->ends_with("]")) continue;
    sockets.emplace_back(static_cast<int>(fd), target->substr(8, target->size() - 9));
  }
  std::sort(sockets.begin(), sockets.end());

  // Listening sockets of the process's network namespace: inode to local port.
  std::map<std::string, int> listening;
  for (const char* table : {"tcp", "tcp6"}) {
    auto text = readProcFile(Sprintf("/proc/%d/net/%s", pid, table));
    if (!text) continue;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);  // the column titles
    while (std::getline(lines, line)) {
      std::istringstream cols(line);
      std::vector<std::string> f;
      for (std::string w; cols >> w && f.size() < 10;) f.push_back(std::move(w));
      constexpr std::string_view kListen = "0A";
      if (f.size() < 10 || f[3] != kListen) continue;
      auto colon = f[1].rfind(':');
      if (colon == std::string::npos) continue;
      listening[f[9]] = static_cast<int>(std::strtol(f[1].c_str() + colon + 1, nullptr, 16));
    }
  }
  std::vector<int> ports;
  for (const auto& [fd, inode] : sockets) {
    if (auto it = listening.find(inode); it != listening.end()) ports.push_back(it->second);
  }
  return ports;
}

Status TerminatePid(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return Fail(Errorf("proc: invalid pid %d", pid));
  if (!IsAlive(pid)) return {};
  if (::kill(pid, SIGTERM) != 0) {
    if (errno == ESRCH) return {};
    return Fail(base::OsErr("kill", Sprintf("pid %d", pid), errno));
  }
  if (waitGone(pid, std::chrono::steady_clock::now() + grace)) return {};
  if (::kill(pid, SIGKILL) != 0) {
    if (errno == ESRCH) return {};
    return Fail(base::OsErr("kill", Sprintf("pid %d", pid), errno));
  }
  if (waitGone(pid, std::chrono::steady_clock::now() + kKillWait)) return {};
  return Fail(Errorf("proc: process %d still running after SIGKILL", pid));
}

}  // namespace zar::platform
