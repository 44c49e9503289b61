// The loopback HTTPS peer of the http.client suites: tls_peer.py run as nobody on a free
// port of 127.0.0.1, with a server certificate for the test host names signed by a
// throwaway test CA. The client's test seam resolves the names to public test addresses
// (93.184.216.x) and dials every address at this server, trusting the test CA; the seam
// records which addresses were dialled. Header-only; one peer belongs to one suite or test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/tempdir.h"
#include "../support/test_certs.h"
#include "base/json.h"
#include "net/testseam/testseam.h"

namespace zar::plugins::tlspeer {

// The names the server certificate holds.
inline constexpr const char* kNames[] = {"api.example.com",   "cdn.example.net",  "other.example.org",
                                         "files.example.com", "pair.example.com", "split.example.com",
                                         "none.example.com",  "private.example.com"};

class TLSPeer {
 public:
  TLSPeer() {
    ::chmod(dir_.Path().c_str(), 0755);
    dir_.Write("log.jsonl", "", 0666);
    ::chmod(dir_.Path("log.jsonl").c_str(), 0666);  // whatever the umask took
    ok_ = zar::testing::MakeTestCertificates(dir_, "zar-plugin-test-ca",
                                             std::vector<std::string>(std::begin(kNames), std::end(kNames)));
    if (!ok_) return;
    std::string out = dir_ / "server.out";
    std::string script = std::string(ZAR_SOURCE_DIR) + "/tests/plugins/tls_peer.py";
    std::string cert = dir_ / "cert.pem", key = dir_ / "key.pem", log = dir_ / "log.jsonl";
    const char* argv[] = {"/usr/bin/python3", script.c_str(), cert.c_str(), key.c_str(), log.c_str(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0 || ::chdir(dir_.Path().c_str()) != 0) ::_exit(127);
      if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        ::_exit(127);
      }
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::string text = zar::testing::ReadFile(out);
      if (size_t nl = text.find('\n'); nl != std::string::npos) {
        port_ = std::atoi(text.substr(0, nl).c_str());
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    ok_ = port_ > 0;
    if (!ok_) ADD_FAILURE() << "tls_peer.py did not start: " << zar::testing::ReadFile(out);
  }
  ~TLSPeer() {
    zar::net::testseam::Reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TLSPeer(const TLSPeer&) = delete;
  TLSPeer& operator=(const TLSPeer&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string caPEM() const { return zar::testing::ReadFile(dir_ / "ca.pem"); }

  // Installs the client seam: names resolve by names (a name not listed gives
  // 93.184.216.10; an address literal itself), a name of in_turn to the next one of its
  // addresses at each lookup, and every dial reaches this server.
  void Install(std::map<std::string, std::vector<std::string>> names = {},
               std::map<std::string, std::vector<std::string>> in_turn = {}) {
    {
      std::lock_guard lock(mu_);
      names_ = std::move(names);
      in_turn_ = std::move(in_turn);
      turns_.clear();
      dialled_.clear();
    }
    net::TestDialSeam s;
    s.Resolve = [this](std::string_view host) -> Result<std::vector<std::string>> {
      std::lock_guard lock(mu_);
      ++lookups_;
      if (auto turn = in_turn_.find(std::string(host)); turn != in_turn_.end() && !turn->second.empty()) {
        size_t& next = turns_[turn->first];
        return std::vector<std::string>{turn->second[next++ % turn->second.size()]};
      }
      auto it = names_.find(std::string(host));
      if (it != names_.end()) return it->second;
      return std::vector<std::string>{"93.184.216.10"};
    };
    s.Dial = [this](std::string_view ip, std::string_view port) -> Result<int> {
      {
        std::lock_guard lock(mu_);
        dialled_.push_back(std::string(ip) + ":" + std::string(port));
      }
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port_));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0) ::close(fd);
        return Fail("connect to the test server failed");
      }
      return fd;
    };
    s.TrustedPEM = caPEM();
    net::testseam::Install(std::move(s));
  }

  // "ip:port" of every dial since Install.
  std::vector<std::string> Dialled() {
    std::lock_guard lock(mu_);
    return dialled_;
  }
  int Lookups() {
    std::lock_guard lock(mu_);
    return lookups_;
  }

  // The requests the server saw, oldest first; Clear forgets them.
  std::vector<json::Value> Requests() const {
    std::vector<json::Value> out;
    std::string text = zar::testing::ReadFile(dir_ / "log.jsonl");
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) break;
      if (auto v = json::Parse(text.substr(at, nl - at))) out.push_back(*v);
      at = nl + 1;
    }
    return out;
  }
  void Clear() { (void)::truncate(dir_.Path("log.jsonl").c_str(), 0); }

 private:
  zar::testing::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> names_;
  std::map<std::string, std::vector<std::string>> in_turn_;
  std::map<std::string, size_t> turns_;
  std::vector<std::string> dialled_;
  int lookups_ = 0;
};

}  // namespace zar::plugins::tlspeer
