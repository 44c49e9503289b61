#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/strings.h"

extern char** environ;

namespace zar::platform {

namespace {

// Moves fd to a number above the standard streams, so that dup2 onto 0..2 in the
// child never has a source that another slot overwrites first.
Result<Fd> aboveStdio(Fd fd) {
  if (fd.Get() > 2) return fd;
  int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail(base::OsErr("fcntl", "", errno));
  return Fd(moved);
}

std::vector<char*> processCStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Owns the posix_spawn attribute objects for the length of one call.
struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

// Straight system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++ callers.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

ExitStatus fromSiginfo(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.exited = true;
    st.code = info.si_status;
  } else {
    st.exited = false;
    st.signal = info.si_status;
  }
  return st;
}

// Runs the program in a child that first takes on its limits: setrlimit and
// PR_SET_PDEATHSIG must run inside the child, which posix_spawn cannot do. The child
// is made with vfork, as posix_spawn makes its own, so a large server copies no page
// tables and needs no memory reserved for a copy; it runs only async-signal-safe calls
// on memory prepared before, with every signal blocked until its handlers are reset. A
// failure in the child comes back through a close-on-exec pipe as its errno; a pipe that
// closes empty means the exec succeeded.
Result<pid_t> forkExec(const std::string& path, const SpawnOptions& opts, const int (&src)[3], char* const* argv,
                       char* const* envp) {
  PipeEnds report = ZAR_TRY(MakePipe());
  report.write = ZAR_TRY(aboveStdio(std::move(report.write)));
  const int report_fd = report.write.Get();
  const pid_t parent = ::getpid();
  const ChildLimits lim = opts.limits;
  const char* file = path.c_str();
  const rlimit as{lim.AddressSpace, lim.AddressSpace};
  // SIGXCPU at the soft limit ends a child that keeps the default action; the hard
  // limit is the kernel's SIGKILL for one that does not.
  const rlimit cpu{lim.CPUSeconds, lim.CPUSeconds + 5};
  sigset_t all, none, saved;
  sigfillset(&all);
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = ::vfork();
  if (pid == 0) {
    int err = 0;
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (opts.OwnProcessGroup && ::setpgid(0, 0) != 0) err = errno;
    if (err == 0 && lim.ParentDeathSignal != 0) {
      if (::prctl(PR_SET_PDEATHSIG, lim.ParentDeathSignal) != 0) err = errno;
      // The parent may have ended before the call: nobody would send the signal then.
      if (err == 0 && ::getppid() != parent) ::_exit(127);
    }
    for (int i = 0; i < 3 && err == 0; ++i) {
      if (src[i] >= 0 && ::dup2(src[i], i) < 0) err = errno;
    }
    if (err == 0) {
      if (report_fd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report_fd - 1), 0u);
      ::syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0u, 0u);
      if (!opts.dir.empty() && ::chdir(opts.dir.c_str()) != 0) err = errno;
    }
    if (err == 0 && lim.AddressSpace != 0 && ::setrlimit(RLIMIT_AS, &as) != 0) err = errno;
    if (err == 0 && lim.CPUSeconds != 0 && ::setrlimit(RLIMIT_CPU, &cpu) != 0) err = errno;
    if (err == 0) {
      ::execve(file, argv, envp);
      err = errno;
    }
    while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  const int vfork_err = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return Fail(base::OsErr("fork", path, vfork_err));
  report.write.Reset();
  int child_err = 0;
  ssize_t n;
  while ((n = ::read(report.read.Get(), &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!opts.dir.empty() && (child_err == ENOENT || child_err == ENOTDIR || child_err == EACCES)) {
      struct stat sb;
      if (::stat(opts.dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
        return Fail(base::OsErr("chdir", opts.dir, child_err));
    }
    return Fail(base::OsErr("fork/exec", path, child_err));
  }
  return pid;
}

}  // namespace

std::string ExitStatus::String() const {
  if (exited) return Sprintf("exit status %d", code);
  const char* name = ::sigdescr_np(signal);
  if (name == nullptr) return Sprintf("signal %d", signal);
  return "signal: " + base::ToLowerAscii(name);
}

ExitStatus ExitStatus::FromWaitStatus(int status) {
  ExitStatus st;
  if (WIFSIGNALED(status)) {
    st.exited = false;
    st.signal = WTERMSIG(status);
  } else {
    st.code = WEXITSTATUS(status);
  }
  return st;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
  std::lock_guard lock(other.mu_);
  status_ = std::exchange(other.status_, std::nullopt);
}

Child& Child::operator=(Child&& other) noexcept {
  if (this == &other) return *this;
  stop();
  pid_ = std::exchange(other.pid_, -1);
  pidfd_ = std::move(other.pidfd_);
  stdin_ = std::move(other.stdin_);
  stdout_ = std::move(other.stdout_);
  stderr_ = std::move(other.stderr_);
  std::lock_guard lock(other.mu_);
  status_ = std::exchange(other.status_, std::nullopt);
  return *this;
}

Child::~Child() { stop(); }

void Child::stop() {
  if (pid_ <= 0) return;
  bool reaped;
  {
    std::lock_guard lock(mu_);
    reaped = status_.has_value();
  }
  if (!reaped) {
    (void)Kill(SIGKILL);
    (void)Wait();
  }
  pid_ = -1;
}

Result<std::optional<ExitStatus>> Child::reapIfEnded() {
  std::lock_guard lock(mu_);
  if (status_) return status_;
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.Get()), &info,
                 WEXITED | WNOHANG) == 0)
      break;
    if (errno == EINTR) continue;
    return Fail(base::OsErr("waitid", Sprintf("pid %d", pid_), errno));
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  status_ = fromSiginfo(info);
  return status_;
}

Result<ExitStatus> Child::Wait() {
  if (pid_ <= 0) return Fail("wait: process not started");
  for (;;) {
    auto st = ZAR_TRY(reapIfEnded());
    if (st) return *st;
    pollfd p{pidfd_.Get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return Fail(base::OsErr("poll", "", errno));
  }
}

Result<std::optional<ExitStatus>> Child::WaitFor(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return Fail("wait: process not started");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto st = ZAR_TRY(reapIfEnded());
    if (st) return st;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>();
    pollfd p{pidfd_.Get(), POLLIN, 0};
    int wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) return Fail(base::OsErr("poll", "", errno));
  }
}

Status Child::Kill(int sig) {
  if (pid_ <= 0) return Fail("kill: process not started");
  {
    std::lock_guard lock(mu_);
    if (status_) return Fail(ErrProcessDone);
  }
  // Through the pidfd: after a reap by another thread this fails with ESRCH
  // instead of reaching whichever process now has the number.
  if (pidfdSendSignal(pidfd_.Get(), sig) != 0) {
    if (errno == ESRCH) return Fail(ErrProcessDone);
    return Fail(base::OsErr("kill", Sprintf("pid %d", pid_), errno));
  }
  return {};
}

Status Child::KillGroup(int sig) {
  if (pid_ <= 0) return Fail("kill: process not started");
  bool group = false;
  {
    // Only while the child is not reaped: its number, and so its group's, cannot have
    // been handed to another process.
    std::lock_guard lock(mu_);
    if (!status_) group = ::kill(-pid_, sig) == 0;
  }
  Status own = Kill(sig);
  if (group || own) return {};
  return own;
}

Result<ExitStatus> Child::Terminate(std::chrono::milliseconds grace) {
  if (auto s = Kill(SIGTERM); !s && !s.error().Is(ErrProcessDone)) return std::unexpected(s.error());
  auto st = ZAR_TRY(WaitFor(grace));
  if (st) return *st;
  if (auto s = Kill(SIGKILL); !s && !s.error().Is(ErrProcessDone)) return std::unexpected(s.error());
  return Wait();
}

Result<std::string> LookPath(std::string_view name, const std::vector<std::string>& env) {
  if (name.empty()) return Fail(Errorf("exec: %q: %w", name, ErrExecNotFound));
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const std::string* path_var = nullptr;
  for (const auto& kv : env) {
    if (base::HasPrefix(kv, "PATH=")) {
      path_var = &kv;
      break;  // the first one is what getenv in the child would see
    }
  }
  if (path_var != nullptr) {
    for (const auto& dir : base::Split(std::string_view(*path_var).substr(5), ":")) {
      // Empty and relative entries would run programs from whatever folder we are in.
      if (dir.empty() || dir[0] != '/') continue;
      std::string candidate = dir + "/" + std::string(name);
      struct stat sb;
      if (::stat(candidate.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) &&
          ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0)
        return candidate;
    }
  }
  return Fail(Errorf("exec: %q: %w", name, ErrExecNotFound));
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

Result<Child> adopt(Child child, pid_t pid);

Result<Child> Spawn(SpawnOptions opts) {
  if (opts.argv.empty()) return Fail("spawn: empty argument list");
  std::string path = ZAR_TRY(LookPath(opts.argv[0], opts.env));

  Child child;
  Fd null_fd;
  Fd child_ends[3];
  Fd* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  const Stdio* streams[3] = {&opts.std_in, &opts.std_out, &opts.std_err};
  for (int i = 0; i < 3; ++i) {
    switch (streams[i]->kind) {
      case Stdio::Kind::Inherit:
        break;
      case Stdio::Kind::Null:
        if (!null_fd) {
          null_fd.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!null_fd) return Fail(base::OsErr("open", "/dev/null", errno));
          null_fd = ZAR_TRY(aboveStdio(std::move(null_fd)));
        }
        break;
      case Stdio::Kind::Pipe: {
        PipeEnds p = ZAR_TRY(MakePipe());
        if (i == 0) {
          child_ends[i] = ZAR_TRY(aboveStdio(std::move(p.read)));
          *parent_ends[i] = std::move(p.write);
        } else {
          child_ends[i] = ZAR_TRY(aboveStdio(std::move(p.write)));
          *parent_ends[i] = std::move(p.read);
        }
        break;
      }
      case Stdio::Kind::File: {
        // Opened here rather than in the child so a relative path means what the
        // caller meant and a failure names the file.
        int flags = i == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_APPEND;
        Fd f(::open(streams[i]->path.c_str(), flags | O_CLOEXEC, 0644));
        if (!f) return Fail(base::OsErr("open", streams[i]->path, errno));
        child_ends[i] = ZAR_TRY(aboveStdio(std::move(f)));
        break;
      }
    }
  }

  if (opts.limits.Any()) {
    int from[3];
    for (int i = 0; i < 3; ++i) from[i] = streams[i]->kind == Stdio::Kind::Null ? null_fd.Get() : child_ends[i].Get();
    std::vector<char*> argv = processCStrings(opts.argv);
    std::vector<char*> envp = processCStrings(opts.env);
    pid_t pid = ZAR_TRY(forkExec(path, opts, from, argv.data(), envp.data()));
    return adopt(std::move(child), pid);
  }

  SpawnAttrs sa;
  for (int i = 0; i < 3; ++i) {
    int src = streams[i]->kind == Stdio::Kind::Null ? null_fd.Get() : child_ends[i].Get();
    if (src >= 0) posix_spawn_file_actions_adddup2(&sa.actions, src, i);
  }
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions, opts.dir.c_str());

  // A child must not inherit our blocked signals (the signal watcher blocks SIGINT
  // and SIGTERM) nor ignored ones such as SIGPIPE: exec keeps both.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.OwnProcessGroup) {
    posix_spawnattr_setpgroup(&sa.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  std::vector<char*> argv = processCStrings(opts.argv);
  std::vector<char*> envp = processCStrings(opts.env);
  pid_t pid = -1;
  // glibc's posix_spawn reports failures of the file actions and of exec as its
  // return value (and reaps the failed child itself).
  int rc = ::posix_spawn(&pid, path.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) {
    if (!opts.dir.empty()) {
      struct stat sb;
      int dir_err = 0;
      if (::stat(opts.dir.c_str(), &sb) != 0) dir_err = errno;
      else if (!S_ISDIR(sb.st_mode)) dir_err = ENOTDIR;
      else if (::access(opts.dir.c_str(), X_OK) != 0) dir_err = errno;
      if (dir_err != 0) return Fail(base::OsErr("chdir", opts.dir, dir_err));
    }
    return Fail(base::OsErr("fork/exec", path, rc));
  }
  return adopt(std::move(child), pid);
}

Result<Child> adopt(Child child, pid_t pid) {
  child.pid_ = pid;
  child.pidfd_.Reset(pidfdOpen(pid));
  if (!child.pidfd_) {
    int err = errno;
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.pid_ = -1;
    return Fail(base::OsErr("pidfd_open", Sprintf("pid %d", pid), err));
  }
  return child;
}

ParentWatch::~ParentWatch() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  (void)!::write(stop_.Get(), &one, sizeof one);
  thread_.join();
}

namespace {

// The parent process id of pid from /proc (whose command name may hold spaces and
// parentheses: the fields follow its last ")"); 0 when it cannot be read.
pid_t parentOf(pid_t pid) {
  auto stat = base::ReadFileLimited("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return 0;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  long ppid = 0;
  if (std::sscanf(stat->c_str() + close + 1, " %*c %ld", &ppid) != 1) return 0;
  return static_cast<pid_t>(ppid);
}

}  // namespace

Status ParentWatch::Start(int code) {
  const pid_t parent = ::getppid();
  parent_.Reset(pidfdOpen(parent));
  if (!parent_) return Fail(base::OsErr("pidfd_open", "parent", errno));
  if (::getpgrp() == parent) {
    // Read after the parent's pidfd is held: a supervisor found as 1 here means the
    // wrapper was orphaned already, which the parent's own end will tell.
    if (pid_t supervisor = parentOf(parent); supervisor > 1) supervisor_.Reset(pidfdOpen(supervisor));
  }
  stop_.Reset(::eventfd(0, EFD_CLOEXEC));
  if (!stop_) return Fail(base::OsErr("eventfd", "", errno));
  thread_ = std::jthread([this, code] {
    // An unset supervisor is a negative descriptor, which poll passes over.
    pollfd p[3] = {{stop_.Get(), POLLIN, 0}, {parent_.Get(), POLLIN, 0}, {supervisor_.Get(), POLLIN, 0}};
    for (;;) {
      int rc = ::poll(p, 3, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (p[0].revents & POLLIN)) return;
      if ((p[1].revents & POLLIN) || (p[2].revents & POLLIN)) ::_exit(code);
    }
  });
  return {};
}

}  // namespace zar::platform
