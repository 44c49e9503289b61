// Child processes: Spawn starts a program with an exact environment, chosen
// standard streams and no other inherited descriptors; Child waits for it and stops it.
// Spawn is thread-safe; one Child may be waited for, polled and signalled from several threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/fd.h"

namespace zar::platform {

// argv[0] has no slash and no directory of $PATH holds an executable of that name.
inline const Sentinel ErrExecNotFound{"executable file not found in $PATH"};
// The process has been reaped already; it can no longer be signalled.
inline const Sentinel ErrProcessDone{"process already finished"};

// Where one standard stream of the child goes.
struct Stdio {
  enum class Kind { Inherit, Null, Pipe, File };
  Kind kind = Kind::Inherit;
  std::string path;  // Kind::File only: stdin reads it, stdout/stderr append to it (created 0644)

  static Stdio Inherit() { return {}; }
  static Stdio Null() { return {Kind::Null, {}}; }
  static Stdio Pipe() { return {Kind::Pipe, {}}; }
  static Stdio File(std::string path) { return {Kind::File, std::move(path)}; }
};

// Bounds the child takes on before its program starts; a zero field sets nothing. For
// children that run untrusted input (decoders), so that one runaway cannot take the
// machine, and an orphan does not outlive its parent.
struct ChildLimits {
  uint64_t AddressSpace = 0;  // RLIMIT_AS, bytes
  uint64_t CPUSeconds = 0;    // RLIMIT_CPU over the child's whole life; SIGKILL 5 s after SIGXCPU
  // Sent to the child when the thread that spawned it ends (PR_SET_PDEATHSIG); a
  // parent already gone by the time the child runs ends it at once.
  int ParentDeathSignal = 0;

  bool Any() const { return AddressSpace != 0 || CPUSeconds != 0 || ParentDeathSignal != 0; }
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] without a slash is looked up in env's PATH
  std::vector<std::string> env;   // "K=V" entries: exactly the child's environment
  std::string dir;                // working directory; empty keeps ours
  Stdio std_in;
  Stdio std_out;
  Stdio std_err;
  ChildLimits limits;
  // The child leads a process group of its own, so that KillGroup reaches whatever it
  // starts in turn (a wrapper script's real program).
  bool OwnProcessGroup = false;
};

// How a process ended: an exit code or the signal that killed it.
struct ExitStatus {
  bool exited = true;  // false: killed by signal
  int code = 0;        // exit code when exited
  int signal = 0;      // signal number when !exited

  // Exited with code 0.
  bool Success() const { return exited && code == 0; }
  // "exit status 3" or "signal: killed".
  std::string String() const;
  // Decodes a status word from waitpid.
  static ExitStatus FromWaitStatus(int status);
};

// A started child. Destroying a Child that was not reaped kills it with SIGKILL
// and reaps it, so no zombie or stray process outlives its owner; use
// StartDetached (detach.h) for processes meant to outlive us.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The process id (stays valid until reaped).
  pid_t Pid() const { return pid_; }
  // The parent's ends of piped streams; empty unless Stdio::Pipe was asked for.
  // Reset (close) Stdin to give the child end of file.
  Fd& Stdin() { return stdin_; }
  Fd& Stdout() { return stdout_; }
  Fd& Stderr() { return stderr_; }

  // Blocks until the child ends and reaps it; later calls return the same status.
  Result<ExitStatus> Wait();
  // Waits at most timeout; nullopt when the child is still running.
  Result<std::optional<ExitStatus>> WaitFor(std::chrono::milliseconds timeout);
  // Sends sig; ErrProcessDone once the child has been reaped.
  Status Kill(int sig);
  // Sends sig to every process of the child's own group (OwnProcessGroup), then to the
  // child itself; ErrProcessDone when neither is left.
  Status KillGroup(int sig);
  // SIGTERM, then SIGKILL when the child has not ended after grace; reaps it.
  Result<ExitStatus> Terminate(std::chrono::milliseconds grace);

 private:
  friend Result<Child> Spawn(SpawnOptions opts);
  // Takes the started process pid into child (its pidfd opened), or kills and reaps it.
  friend Result<Child> adopt(Child child, pid_t pid);
  // Kills and reaps a child that is still ours and running.
  void stop();
  // Reaps if the child has ended; returns the status once known.
  Result<std::optional<ExitStatus>> reapIfEnded();

  pid_t pid_ = -1;
  // A pidfd pins the process, so signals never reach a recycled pid and waits can
  // be bounded with poll(); held until destruction, also after the reap.
  Fd pidfd_;
  Fd stdin_, stdout_, stderr_;
  // Guards status_ and the reap itself: exactly one thread calls waitid.
  std::mutex mu_;
  std::optional<ExitStatus> status_;
};

// Starts opts.argv with exactly opts.env, opts.dir and the given streams; every
// other descriptor is closed in the child and its signal mask and dispositions are
// reset. A program that cannot be started is an error here, never a child exiting 127.
Result<Child> Spawn(SpawnOptions opts);

// Resolves a program name as Spawn does: a name with a slash is returned as is,
// otherwise the first executable regular file of that name in the PATH of env.
Result<std::string> LookPath(std::string_view name, const std::vector<std::string>& env);

// Ends this process (with _exit(code)) the moment its parent ends, a parent killed with
// SIGKILL included, watched from a thread of its own for as long as the object lives.
// For child programs that can be busy for long without reading from their parent.
// A parent that leads this process's group is a wrapper its supervisor started as the
// leader of a group of its own (one that runs the program without exec): the wrapper's
// own parent, the supervisor, is watched too, since a wrapper outlives it. Nothing is
// watched when the parent cannot be (an error from Start).
class ParentWatch {
 public:
  ParentWatch() = default;
  ~ParentWatch();
  ParentWatch(const ParentWatch&) = delete;
  ParentWatch& operator=(const ParentWatch&) = delete;
  Status Start(int code);

 private:
  Fd parent_;      // a pidfd of the parent
  Fd supervisor_;  // a pidfd of the wrapper's parent; unset without a wrapper
  Fd stop_;        // an eventfd that ends the watch
  std::jthread thread_;
};

// A copy of this process's environment, for callers that mean to pass it on.
std::vector<std::string> CurrentEnvironment();

}  // namespace zar::platform
