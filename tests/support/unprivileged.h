// Probes that need an unprivileged user: the suites run as root, which reads every
// folder and ignores process limits, so a probe of refused access runs in a forked
// child that drops to nobody (uid and gid 65534) and reports back through a pipe.
// Under any other user the child keeps that user, which is unprivileged already.
// One call at a time per test; the child sees the parent's memory as of the fork.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace zar::testing {

inline constexpr uid_t kNobody = 65534;

// What the child of RunAsNobody reported.
struct ProbeResult {
  int code = -1;     // the probe's return value (124: it threw); -1 when the child did not end normally
  std::string text;  // what the probe wrote to its text argument
};

// Runs probe in a child as nobody. The probe reports through its argument and its
// return value; test assertions inside it do not reach the parent.
inline ProbeResult RunAsNobody(const std::function<int(std::string& text)>& probe) {
  ProbeResult r;
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return r;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return r;
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(125);
    }
    std::string text;
    int code = 124;
    // An exception must not unwind into the test framework's copy in the child, which
    // would go on to run the remaining tests there.
    try {
      code = probe(text);
    } catch (const std::exception& e) {
      text = std::string("exception: ") + e.what();
    } catch (...) {
      text = "exception";
    }
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // No destructors or atexit handlers: they belong to the parent's test process.
    ::_exit(code & 0xff);
  }
  ::close(fds[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  EXPECT_NE(r.code, 125) << "the child could not become nobody";
  return r;
}

// Hands the tree at path (and path itself) to nobody, so the child of RunAsNobody can
// write there: an index, a project's state. Does nothing unless running as root.
inline void GiveToNobody(const std::string& path) {
  if (::geteuid() != 0) return;
  std::error_code ec;
  auto give = [&](const std::filesystem::path& p) {
    EXPECT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0) << p << ": " << std::strerror(errno);
  };
  give(path);
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    give(it->path());
  }
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace zar::testing
