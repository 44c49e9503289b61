#include "platform/detach.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/oserror.h"
#include "platform/fd.h"
#include "platform/process.h"

namespace zar::platform {

namespace {

// One record on the report pipe; a pipe write this small is atomic.
struct Report {
  enum Kind : int { Pid, ForkFailed, ChdirFailed, ExecFailed };
  int kind;
  int value;  // the pid, or an errno
};

// Async-signal-safe: used between fork and exec.
void report(int fd, int kind, int value) {
  Report r{kind, value};
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

Result<Fd> openAboveStdio(const char* path, int flags) {
  Fd fd(::open(path, flags | O_CLOEXEC, 0644));
  if (!fd) return Fail(base::OsErr("open", path, errno));
  if (fd.Get() > 2) return fd;
  Fd moved(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) return Fail(base::OsErr("fcntl", "", errno));
  return moved;
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<pid_t> StartDetached(const std::vector<std::string>& argv_in, const std::vector<std::string>& env_in,
                            const std::string& dir, const std::string& log_path) {
  if (argv_in.empty()) return Fail("detach: empty argument list");
  // Everything the children need is prepared here: after fork in a threaded
  // process only async-signal-safe calls are allowed (no malloc, no locks).
  std::string path = ZAR_TRY(LookPath(argv_in[0], env_in));
  std::vector<std::string> argv_s = argv_in, env_s = env_in;
  std::vector<char*> argv = cStrings(argv_s);
  std::vector<char*> envp = cStrings(env_s);
  Fd null_fd = ZAR_TRY(openAboveStdio("/dev/null", O_RDWR));
  Fd log_fd;
  if (!log_path.empty()) log_fd = ZAR_TRY(openAboveStdio(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND));
  int out_fd = log_fd ? log_fd.Get() : null_fd.Get();
  PipeEnds pipe = ZAR_TRY(MakePipe());
  // With our own streams closed the pipe could get 0..2, which the dup2 calls below overwrite.
  if (pipe.write.Get() <= 2) {
    Fd moved(::fcntl(pipe.write.Get(), F_DUPFD_CLOEXEC, 3));
    if (!moved) return Fail(base::OsErr("fcntl", "", errno));
    pipe.write = std::move(moved);
  }
  int report_fd = pipe.write.Get();
  const char* dir_c = dir.empty() ? nullptr : dir.c_str();

  pid_t mid = ::fork();
  if (mid < 0) return Fail(base::OsErr("fork", "", errno));
  if (mid == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      report(report_fd, Report::ForkFailed, errno);
      ::_exit(1);
    }
    if (grandchild > 0) ::_exit(0);
    report(report_fd, Report::Pid, ::getpid());
    if (dir_c != nullptr && ::chdir(dir_c) != 0) {
      report(report_fd, Report::ChdirFailed, errno);
      ::_exit(127);
    }
    ::dup2(null_fd.Get(), 0);
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    // Keep only the streams and the report pipe, which closes itself on exec.
    if (report_fd > 3) ::close_range(3, static_cast<unsigned>(report_fd - 1), 0);
    ::close_range(static_cast<unsigned>(report_fd + 1), ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    ::execve(path.c_str(), argv.data(), envp.data());
    report(report_fd, Report::ExecFailed, errno);
    ::_exit(127);
  }

  // Our copy of the write end must go, or the read below never sees end of file.
  pipe.write.Reset();
  auto data = ReadAll(pipe.read, 64 * sizeof(Report));
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!data) return std::unexpected(data.error());

  pid_t pid = -1;
  for (std::size_t off = 0; off + sizeof(Report) <= data->size(); off += sizeof(Report)) {
    Report r;
    std::memcpy(&r, data->data() + off, sizeof r);
    switch (r.kind) {
      case Report::Pid:
        pid = r.value;
        break;
      case Report::ForkFailed:
        return Fail(base::OsErr("fork", "", r.value));
      case Report::ChdirFailed:
        return Fail(base::OsErr("chdir", dir, r.value));
      case Report::ExecFailed:
        return Fail(base::OsErr("fork/exec", path, r.value));
    }
  }
  if (pid <= 0) return Fail(Errorf("detach: %s ended before starting %s", ExitStatus::FromWaitStatus(status).String(), path));
  return pid;
}

Status AdoptOrphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return Fail(base::OsErr("prctl", "", errno));
  return {};
}

Result<std::optional<ExitStatus>> TryReap(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return std::optional<ExitStatus>(ExitStatus::FromWaitStatus(status));
    if (got == 0) return std::optional<ExitStatus>();
    if (errno != EINTR) return Fail(base::OsErr("wait", std::to_string(pid), errno));
  }
}

}  // namespace zar::platform
