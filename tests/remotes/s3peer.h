// The S3 peer of the transport suites: the npm S3 server (signature checks on) run by
// node as nobody on 127.0.0.1 with a fresh data folder, optionally over TLS, stopped by
// its pid. Tests skip when node or the package (installed by scripts/deps.sh) is missing.
// Two habits of this server that real stores do not share: its listings escape the
// XML special characters of a key twice ("&" comes back as "&amp;"), and a PUT cut off
// part-way is kept as a shorter object.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "../support/tempdir.h"
#include "../support/unprivileged.h"

namespace zar::remotes::s3test {

// The peer's built-in account.
inline constexpr const char* kAccessKey = "S3RVER";
inline constexpr const char* kSecretKey = "S3RVER";

inline std::string s3rverModule() { return std::string(ZAR_BINARY_DIR) + "/npm/node_modules/@20minutes/s3rver"; }

inline bool s3rverAvailable() {
  return ::access("/usr/bin/node", X_OK) == 0 && ::access((s3rverModule() + "/package.json").c_str(), R_OK) == 0;
}

class S3Peer {
 public:
  S3Peer() { ::chmod(data_.Path().c_str(), 0755); }
  ~S3Peer() { Stop(); }
  S3Peer(const S3Peer&) = delete;
  S3Peer& operator=(const S3Peer&) = delete;

  // Starts the server, on port when it is not 0 (a restart keeps its port); false when
  // it did not come up within the time limit. key and cert, when given, switch TLS on.
  bool Start(int port = 0, const std::string& key = "", const std::string& cert = "") {
    const std::string store = data_ / "store";
    const std::string out = data_ / "peer.out";
    testing::WriteFile(out, "");
    ::mkdir(store.c_str(), 0755);
    testing::GiveToNobody(data_.Path());
    const std::string script = std::string(ZAR_SOURCE_DIR) + "/tests/remotes/s3peer/run.js";
    const std::string module = s3rverModule();
    const std::string portText = std::to_string(port);
    // The server's continuation tokens are DES-encrypted, which OpenSSL 3 keeps in its
    // legacy provider.
    const char* argv[] = {"/usr/bin/node", "--openssl-legacy-provider", script.c_str(), module.c_str(), store.c_str(),
                          portText.c_str(), key.empty() ? nullptr : key.c_str(), cert.empty() ? nullptr : cert.c_str(),
                          nullptr};
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      int fd = ::open(out.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
      if (::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setgid(testing::kNobody) != 0 || ::setuid(testing::kNobody) != 0)) {
        ::_exit(127);
      }
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    // Node takes its time on a loaded machine: wait for the line, or for the child's end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = testing::ReadFile(out);
      auto at = text.find("PORT ");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = std::stoi(text.substr(at + 5));
        return true;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "the S3 peer ended: " << text;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the S3 peer did not start: " << testing::ReadFile(out);
    return false;
  }

  // Kills the server by its pid and waits for it.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  int Port() const { return port_; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // Where the server keeps bucket b's objects.
  std::string BucketDir(const std::string& b) const { return data_ / ("store/" + b); }

 private:
  testing::TempDir data_{"zar-s3peer-"};
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zar::remotes::s3test
