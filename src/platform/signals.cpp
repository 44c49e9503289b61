#include "platform/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "base/oserror.h"

namespace zar::platform {

namespace {
// Two watchers would race for the same signals on their signalfds.
std::atomic<bool> g_watching{false};
}  // namespace

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(Handler handler) {
  if (g_watching.exchange(true)) return Fail("signals: a SignalWatcher is already running");
  std::unique_ptr<SignalWatcher> w(new SignalWatcher());
  w->handler_ = std::move(handler);
  sigemptyset(&w->watched_);
  sigaddset(&w->watched_, SIGINT);
  sigaddset(&w->watched_, SIGTERM);
  auto undo = [&](Error e) {
    pthread_sigmask(SIG_SETMASK, &w->old_mask_, nullptr);
    g_watching = false;
    return Fail(std::move(e));
  };
  if (int rc = pthread_sigmask(SIG_BLOCK, &w->watched_, &w->old_mask_); rc != 0) {
    g_watching = false;
    return Fail(base::OsErr("pthread_sigmask", "", rc));
  }
  w->signal_fd_.Reset(::signalfd(-1, &w->watched_, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!w->signal_fd_) return undo(base::OsErr("signalfd", "", errno));
  w->stop_fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!w->stop_fd_) return undo(base::OsErr("eventfd", "", errno));
  try {
    w->thread_ = std::jthread([p = w.get()] { p->run(); });
    w->running_ = true;
  } catch (const std::system_error& e) {
    return undo(Error(std::string("signals: start thread: ") + e.what()));
  }
  return w;
}

SignalWatcher::~SignalWatcher() {
  if (!running_) return;  // Start failed half-way and undid its own steps
  uint64_t one = 1;
  while (::write(stop_fd_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  // Unblock only what Start blocked: a caller that had them blocked keeps it so.
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int sig : {SIGINT, SIGTERM})
    if (!sigismember(&old_mask_, sig)) sigaddset(&unblock, sig);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  g_watching = false;
}

void SignalWatcher::drain(int& count) {
  signalfd_siginfo info;
  for (;;) {
    ssize_t n = ::read(signal_fd_.Get(), &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof info)) return;  // EAGAIN: nothing pending
    ++count;
    if (handler_) handler_(static_cast<int>(info.ssi_signo), count);
  }
}

void SignalWatcher::run() {
  int count = 0;
  for (;;) {
    pollfd fds[2] = {{signal_fd_.Get(), POLLIN, 0}, {stop_fd_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) drain(count);
    if (fds[1].revents != 0) {
      // A signal that came in while we were asked to stop still belongs to the handler.
      drain(count);
      return;
    }
  }
}

}  // namespace zar::platform
