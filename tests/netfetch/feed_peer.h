// The loopback HTTPS peers of the fetcher suites: feed_server.py run as nobody on a free
// port of 127.0.0.1 with a certificate for the test names, signed by a throwaway CA
// that only the client's test seam trusts; and, on request, `openssl s_server` speaking
// TLS 1.1 only. The seam stands them in for public hosts: names under .test resolve to
// 127.0.0.2..9, which the seam's policy alone counts as public, and port 443 of those
// addresses is routed to the servers. Header-only; one peer per suite or test.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../support/tempdir.h"
#include "../support/test_certs.h"
#include "base/json.h"
#include "net/testseam/testseam.h"

namespace zar::netfetch::testpeer {

// A child process started as nobody with its output in a file, ended by pid.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  bool Start(const std::vector<std::string>& argv, const std::string& dir, const std::string& out) {
    std::vector<const char*> args;
    for (const std::string& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
      if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        ::_exit(127);
      }
      ::execv(args[0], const_cast<char* const*>(args.data()));
      ::_exit(127);
    }
    return pid_ > 0;
  }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits (generously) for a line of out that starts with prefix; the rest of it, or "".
inline std::string awaitLine(const std::string& out, const std::string& prefix) {
  for (int i = 0; i < 1500; ++i) {
    std::string text = zar::testing::ReadFile(out);
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) break;
      std::string line = text.substr(at, nl - at);
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
      at = nl + 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

// The requests a test server logged as JSON lines, oldest first; a line still being
// written is left for the next look.
inline std::vector<json::Value> ReadRequestLog(const std::string& path) {
  std::vector<json::Value> out;
  const std::string text = zar::testing::ReadFile(path);
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    if (auto v = json::Parse(text.substr(at, nl - at))) out.push_back(*v);
    at = nl + 1;
  }
  return out;
}

class FeedPeer {
 public:
  // The names the certificate holds and the seam resolves.
  static constexpr const char* kFeeds = "feeds.test";  // 127.0.0.2
  static constexpr const char* kOther = "other.test";  // 127.0.0.3
  static constexpr const char* kMixed = "mixed.test";  // 127.0.0.4 and the prohibited 127.0.0.1
  static constexpr const char* kOld = "tls11.test";    // 127.0.0.5, the TLS 1.1 server

  FeedPeer() {
    ::chmod(dir_.Path().c_str(), 0755);
    dir_.Write("log.jsonl", "", 0666);
    ::chmod(dir_.Path("log.jsonl").c_str(), 0666);  // whatever the umask took
    ok_ = zar::testing::MakeTestCertificates(dir_, "zar-netfetch-test-ca", {kFeeds, kOther, kMixed, kOld});
    if (!ok_) {
      ADD_FAILURE() << "openssl could not make the test certificates";
      return;
    }
    const std::string out = dir_ / "server.out";
    ok_ = server_.Start({"/usr/bin/python3", std::string(ZAR_SOURCE_DIR) + "/tests/netfetch/feed_server.py",
                         dir_ / "cert.pem", dir_ / "key.pem", dir_ / "log.jsonl"},
                        dir_.Path(), out);
    port_ = ok_ ? std::atoi(awaitLine(out, "").c_str()) : 0;
    ok_ = port_ > 0;
    if (!ok_) ADD_FAILURE() << "feed_server.py did not start: " << zar::testing::ReadFile(out);
  }
  ~FeedPeer() { net::testseam::Reset(); }
  FeedPeer(const FeedPeer&) = delete;
  FeedPeer& operator=(const FeedPeer&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }

  // Starts `openssl s_server` with TLS 1.1 only, reached as tls11.test; its port or 0.
  int StartOldTLS() {
    const std::string out = dir_ / "old.out";
    if (!old_.Start({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", "cert.pem", "-key",
                     "key.pem", "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-www"},
                    dir_.Path(), out)) {
      return 0;
    }
    const std::string addr = awaitLine(out, "ACCEPT 127.0.0.1:");
    return addr.empty() ? 0 : std::atoi(addr.c_str());
  }

  // The network the fetcher sees: the .test names, the policy and the routes.
  net::testseam::LoopbackNetwork Network(int old_tls_port = 0) const {
    net::testseam::LoopbackNetwork n;
    n.Names = {{kFeeds, {"127.0.0.2"}}, {kOther, {"127.0.0.3"}}, {kMixed, {"127.0.0.4", "127.0.0.1"}},
               {kOld, {"127.0.0.5"}}};
    for (int i = 2; i <= 9; ++i) n.Public.insert("127.0.0." + std::to_string(i));
    const std::string to = "127.0.0.1:" + std::to_string(port_);
    n.Routes = {{"127.0.0.2:443", to}, {"127.0.0.3:443", to}, {"127.0.0.4:443", to}};
    if (old_tls_port > 0) n.Routes["127.0.0.5:443"] = "127.0.0.1:" + std::to_string(old_tls_port);
    n.TrustedPEM = zar::testing::ReadFile(dir_ / "ca.pem");
    return n;
  }

  // Installs the seam for Network().
  void Install(int old_tls_port = 0) {
    auto seam = net::testseam::LoopbackSeam(Network(old_tls_port));
    ASSERT_TRUE(seam) << seam.error().Message();
    net::testseam::Install(std::move(*seam));
  }

  // The requests the server saw, oldest first; Clear forgets them.
  std::vector<json::Value> Requests() const { return ReadRequestLog(dir_ / "log.jsonl"); }
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const json::Value& r : Requests()) out.push_back(Member(r, "path"));
    return out;
  }
  // A text member of a logged request ("path"), or one of its headers by lower-case name.
  static std::string Member(const json::Value& request, std::string_view name) {
    const json::Value* v = request.Get(name);
    return v ? v->AsString() : "";
  }
  static std::string HeaderOf(const json::Value& request, std::string_view name) {
    const json::Value* headers = request.Get("headers");
    const json::Value* v = headers ? headers->Get(name) : nullptr;
    return v ? v->AsString() : "";
  }
  void Clear() { (void)::truncate(dir_.Path("log.jsonl").c_str(), 0); }

 private:
  zar::testing::TempDir dir_;
  Child server_;
  Child old_;
  bool ok_ = false;
  int port_ = 0;
};

}  // namespace zar::netfetch::testpeer
