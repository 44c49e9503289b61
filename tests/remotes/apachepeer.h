// apache2 with mod_dav on 127.0.0.1 for the WebDAV suites: its own configuration in a
// test folder (one location signed in with Basic, one with Digest, both for the user
// "sync"), run in the foreground with its children as nobody when the suite is root,
// waited for until its port answers, stopped by its pid. Its access log names each
// request's method, path, status and sign-in scheme. Header-only and free of the test
// framework, so the benchmarks start it too; one owner.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/free_port.h"

#include "base/error.h"
#include "base/fsutil.h"
#include "base/oserror.h"

namespace zar::remotes::davtest {

inline constexpr const char* kApache = "/usr/sbin/apache2";
inline constexpr const char* kUser = "sync";
inline constexpr const char* kPass = "s3cret pass";
inline constexpr uid_t kNobody = 65534;

inline std::string readText(const std::string& path) {
  auto t = base::ReadFileLimited(path, size_t{64} << 20);
  return t ? *t : std::string();
}

inline bool apacheAvailable() {
  return ::access(kApache, X_OK) == 0 && ::access("/usr/bin/htpasswd", X_OK) == 0 &&
         ::access("/usr/bin/htdigest", X_OK) == 0 && ::access("/usr/lib/apache2/modules/mod_dav_fs.so", R_OK) == 0;
}

inline int freePort() { return zar::testing::FreeLoopbackPort(); }

inline bool answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

class ApachePeer {
 public:
  ApachePeer() = default;
  ~ApachePeer() {
    Stop();
    if (!dir_.empty()) (void)base::RemoveAll(dir_);
  }
  ApachePeer(const ApachePeer&) = delete;
  ApachePeer& operator=(const ApachePeer&) = delete;

  // Runs apache2 and waits until its port answers; the error says why it did not.
  Status Start() {
    auto made = base::MakeTempDir("zar-apache-");
    if (!made) return Fail(made.error());
    auto real = base::EvalSymlinks(*made);
    dir_ = real ? *real : *made;
    const std::string d = dir_;
    // The children (nobody) go through the folder to the data and the lock database.
    ::chmod(d.c_str(), 0755);
    for (const char* sub : {"www/basic", "www/digest", "lock", "run"}) {
      ZAR_CHECK(base::MkdirAll(d + "/" + sub));
    }
    if (::geteuid() == 0) {
      for (const char* sub : {"www/basic", "www/digest", "lock"}) {
        if (::chown((d + "/" + sub).c_str(), kNobody, kNobody) != 0) return Fail(base::OsErr("chown", d, errno));
      }
    }
    const std::string q = std::string("'") + kPass + "'";
    if (std::system(("/usr/bin/htpasswd -cb " + d + "/htpasswd " + kUser + " " + q + " >/dev/null 2>&1").c_str()) != 0) {
      return Fail("htpasswd failed");
    }
    // htdigest reads the password twice from the terminal or standard input.
    if (std::system(("printf '%s\\n%s\\n' " + q + " " + q + " | /usr/bin/htdigest -c " + d + "/htdigest zar " + kUser +
                     " >/dev/null 2>&1").c_str()) != 0) {
      return Fail("htdigest failed");
    }
    port_ = freePort();
    std::ostringstream conf;
    const std::string mods = "/usr/lib/apache2/modules/";
    conf << "ServerRoot " << d << "\nServerName 127.0.0.1\nListen 127.0.0.1:" << port_ << "\n"
         << "PidFile " << d << "/httpd.pid\nErrorLog " << d << "/error.log\nDefaultRuntimeDir " << d << "/run\n"
         << "Mutex file:" << d << "/run default\n";
    for (const char* m : {"mpm_event", "authn_core", "authz_core", "authz_user", "auth_basic", "auth_digest",
                          "authn_file", "dav", "dav_fs"}) {
      conf << "LoadModule " << m << "_module " << mods << "mod_" << m << ".so\n";
    }
    if (::geteuid() == 0) conf << "User #65534\nGroup #65534\n";
    conf << "LogFormat \"%m %U %>s %{Authorization}i\" seq\nCustomLog " << d << "/access.log seq\n"
         << "DavLockDB " << d << "/lock/DavLock\nDocumentRoot " << d << "/www\n"
         << "<Directory " << d << "/www>\n  Require all granted\n</Directory>\n"
         << "<Location /basic>\n  Dav On\n  AuthType Basic\n  AuthName zar\n  AuthUserFile " << d
         << "/htpasswd\n  Require valid-user\n</Location>\n"
         << "<Location /digest>\n  Dav On\n  AuthType Digest\n  AuthName zar\n  AuthDigestDomain /digest/\n"
         << "  AuthUserFile " << d << "/htdigest\n  Require valid-user\n</Location>\n";
    ZAR_CHECK(base::WriteFileAtomic(d + "/httpd.conf", conf.str()));

    return launch();
  }

  // Runs the stopped server again on its port, over the data and sign-in it kept.
  Status Restart() {
    Stop();
    return launch();
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    bool reaped = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!reaped && std::chrono::steady_clock::now() < deadline) {
      reaped = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!reaped) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  // Ends the server and its children at once, as a crash or a pulled plug would: the
  // connections they held are reset, not drained.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Requests() once it holds n lines (the server logs a request after answering it).
  std::vector<std::string> WaitRequests(size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::string> seen = Requests();
    while (seen.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      seen = Requests();
    }
    return seen;
  }

  std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  std::string Data(std::string_view rel) const { return dir_ + "/www/" + std::string(rel); }
  // One line per request: method, path, status and the Authorization scheme ("-" for none).
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    std::istringstream in(readText(dir_ + "/access.log"));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string method, path, status, scheme;
      words >> method >> path >> status >> scheme;
      out.push_back(method + " " + path + " " + status + " " + (scheme.empty() ? "-" : scheme));
    }
    return out;
  }
  const std::string& Folder() const { return dir_; }

 private:
  Status launch() {
    const std::string& d = dir_;
    pid_ = ::fork();
    if (pid_ < 0) return Fail(base::OsErr("fork", kApache, errno));
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      const std::string f = d + "/httpd.conf";
      const char* argv[] = {kApache, "-f", f.c_str(), "-DFOREGROUND", nullptr};
      ::execv(kApache, const_cast<char* const*>(argv));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (answers(port_)) return {};
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return Fail("apache2 ended: " + readText(d + "/error.log"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Fail("apache2 did not start: " + readText(d + "/error.log"));
  }

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zar::remotes::davtest
