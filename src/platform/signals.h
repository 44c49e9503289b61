// SIGINT and SIGTERM as callbacks: while a SignalWatcher lives, both signals are
// blocked and delivered to a handler on the watcher's own thread, so the handler
// may lock, allocate and log freely. At most one watcher per process.
//
// Create it on the main thread before any other thread starts: threads inherit the
// signal mask at creation, and a thread that does not block the signals would
// still take them with the default action (ending the process). Destroy it on the
// same thread, never from inside the handler.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"
#include "platform/fd.h"

namespace zar::platform {

class SignalWatcher {
 public:
  // Called with the signal number and how many SIGINT/SIGTERM have arrived so far,
  // this one included, so a second Ctrl-C can mean "stop now".
  using Handler = std::function<void(int signo, int count)>;

  // Blocks SIGINT and SIGTERM in the calling thread and starts watching them.
  static Result<std::unique_ptr<SignalWatcher>> Start(Handler handler);
  // Stops the thread (signals already pending still reach the handler), then
  // restores the calling thread's mask for the two signals.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  SignalWatcher() = default;
  void run();
  void drain(int& count);

  Handler handler_;
  bool running_ = false;  // set once Start has completed; the destructor undoes only then
  sigset_t watched_;    // SIGINT, SIGTERM
  sigset_t old_mask_;   // the creating thread's mask before Start
  Fd signal_fd_;        // signalfd over watched_
  Fd stop_fd_;          // eventfd: becomes readable when the thread must end
  std::jthread thread_;  // joined in the destructor, after stop_fd_ is signalled
};

// Starts a thread that never takes SIGINT or SIGTERM: the calling thread blocks both
// while spawn runs, so the thread spawn starts inherits the block, then gets its own
// mask back. For background tasks that may start before the process's SignalWatcher
// (an engine opened before its server): a thread that does not block the two signals
// would take them with the default action and end the process mid-shutdown.
template <class Spawn>
auto SpawnWithoutStopSignals(Spawn&& spawn) {
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  struct Restore {
    sigset_t old;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  } restore{old};
  return spawn();
}

}  // namespace zar::platform
