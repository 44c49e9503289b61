// A test peer process that prints "PORT <n>" once it listens on 127.0.0.1: started as
// nobody (when the suite runs as root) in a process group of its own, with its output
// appended to a log file, waited for without fixed sleeps, and killed with its group
// (a peer that is a script takes its daemons along). One owner; not shared between threads.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"
#include "tempdir.h"
#include "unprivileged.h"

namespace zar::testing {

class PortPeer {
 public:
  PortPeer() = default;
  ~PortPeer() { Stop(); }
  PortPeer(const PortPeer&) = delete;
  PortPeer& operator=(const PortPeer&) = delete;

  // Runs argv (argv[0] an absolute path); true once it has printed its port, false
  // (with a test failure) when it ended or did not get there within a minute.
  bool Start(const std::vector<std::string>& argv, const std::string& log) {
    WriteFile(log, "");
    std::vector<const char*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::setpgid(0, 0);
      int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
      if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
        ::_exit(127);
      }
      ::execv(args[0], const_cast<char* const*>(args.data()));
      ::_exit(127);
    }
    // Interpreters take their time on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = ReadFile(log);
      auto at = text.find("PORT ");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = std::stoi(text.substr(at + 5));
        return true;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << argv[0] << " ended: " << text;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << argv[0] << " did not start: " << ReadFile(log);
    return false;
  }

  // Kills the peer's process group (its id is the peer's pid) and waits for the peer.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case it had not made its group yet
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zar::testing
