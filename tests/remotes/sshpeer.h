// OpenSSH's sshd on 127.0.0.1 for the SFTP transport's suites: a temporary config, host
// key and authorized_keys, one account that may sign in (sftp only, in a data folder),
// started on a free port and stopped by its process group. Under root the account is a
// throwaway one with a random password (PAM checks only the running account's own
// password, so that sshd runs as it); under any other user it is that user, and
// password sign-in is not available. Also an ssh-agent, keys made with ssh-keygen, and
// a HOME whose .ssh/known_hosts the client reads. One owner each; not shared between
// threads.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/port_peer.h"
#include "../support/tempdir.h"

namespace zar::remotes::synctest {

inline bool haveSSHD() {
  return ::access("/usr/sbin/sshd", X_OK) == 0 && ::access("/usr/bin/ssh-keygen", X_OK) == 0 &&
         ::access("/usr/bin/ssh-agent", X_OK) == 0;
}

inline std::string randomHex(size_t n) {
  std::random_device rd;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) out += kHex[rd() % 16];
  return out;
}

// Runs a shell command; true when it exits 0.
inline bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

inline std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Polls cond until it holds or a minute passes.
template <class F>
bool waitUntil(F cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// A key pair made by ssh-keygen: type "ed25519", "ecdsa" or "rsa", PEM or OpenSSH form,
// with passphrase (or none).
inline std::string makeKey(const testing::TempDir& dir, const std::string& name, const std::string& type, bool pem,
                           const std::string& passphrase) {
  const std::string path = dir / name;
  const std::string cmd = "/usr/bin/ssh-keygen -q -t " + type + (type == "rsa" ? " -b 2048" : "") +
                          (pem ? " -m PEM" : "") + " -N " + quoted(passphrase) + " -C zar-test -f " + quoted(path) +
                          " </dev/null >/dev/null 2>&1";
  EXPECT_TRUE(sh(cmd)) << cmd;
  return path;
}

class SSHPeer {
 public:
  SSHPeer() = default;
  ~SSHPeer() {
    Stop();
    if (account_.empty()) return;
    // The killed connection processes may take a moment to be gone; userdel refuses an
    // account that still runs one.
    waitUntil([&] { return !sh("/usr/bin/pgrep -u " + account_ + " >/dev/null"); }, std::chrono::seconds(10));
    sh("/usr/sbin/userdel -f " + account_ + " >/dev/null 2>&1");
  }
  SSHPeer(const SSHPeer&) = delete;
  SSHPeer& operator=(const SSHPeer&) = delete;

  // Sets up the folder, the account and the host key, then starts sshd on port (a free
  // one for 0). False, with a test failure, when it did not come up.
  bool Start(int port = 0) {
    if (!prepared_ && !prepare()) return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = port != 0 ? port : testing::FreeLoopbackPort();
      writeConfig();
      if (launch()) return true;
      if (port != 0) break;
    }
    ADD_FAILURE() << "sshd did not start: " << Log();
    return false;
  }

  // Kills sshd with the processes of its connections (each in a session of its own, so
  // found as its descendants), and waits for it.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGSTOP);  // no new connection process while they are collected
    for (pid_t child : descendants(pid_)) ::kill(child, SIGKILL);
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // Whether the next Start offers the password method (keyboard-interactive stays on).
  void OfferPassword(bool on) { offerPassword_ = on; }
  // SFTP requests the next Start's server refuses ("posix-rename,rename"), as sftp-server
  // names them; it still lists their extensions.
  void DenyRequests(std::string names) { denied_ = std::move(names); }

  void Authorize(const std::string& public_key_file) {
    testing::WriteFile(dir_ / "authorized_keys",
                       testing::ReadFile(dir_ / "authorized_keys") + testing::ReadFile(public_key_file));
  }

  // The known_hosts line of this server's key.
  std::string KnownHostsLine() const {
    std::string key = testing::ReadFile(dir_ / "hostkey.pub");
    const size_t sp = key.find(' ', key.find(' ') + 1);
    return "[127.0.0.1]:" + std::to_string(port_) + " " + key.substr(0, sp) + "\n";
  }
  // The same line for another key: a host whose key changed.
  std::string OtherKeyLine() const {
    const std::string path = dir_ / "otherkey";
    if (!std::filesystem::exists(path)) sh("/usr/bin/ssh-keygen -q -t ed25519 -N '' -f " + path + " >/dev/null 2>&1");
    std::string key = testing::ReadFile(path + ".pub");
    const size_t sp = key.find(' ', key.find(' ') + 1);
    return "[127.0.0.1]:" + std::to_string(port_) + " " + key.substr(0, sp) + "\n";
  }

  int Port() const { return port_; }
  std::string Endpoint() const { return "sftp://127.0.0.1:" + std::to_string(port_); }
  // The folder sftp sessions start in.
  std::string Root() const { return dir_ / "data"; }
  std::string Log() const { return testing::ReadFile(dir_ / "sshd.log"); }
  const std::string& User() const { return user_; }
  // Empty when password sign-in cannot be offered (not running as root).
  const std::string& Password() const { return password_; }
  // Hands a path made by the test to the account sshd runs as.
  void Give(const std::string& path) const {
    if (uid_ != ::geteuid()) sh("chown -R " + std::to_string(uid_) + ":" + std::to_string(gid_) + " " + quoted(path));
  }

 private:
  bool prepare() {
    ::chmod(dir_.Path().c_str(), 0755);
    ::mkdir(Root().c_str(), 0755);
    testing::WriteFile(dir_ / "authorized_keys", "");
    testing::WriteFile(dir_ / "sshd.log", "");
    if (!sh("/usr/bin/ssh-keygen -q -t ed25519 -N '' -f " + quoted(dir_ / "hostkey") + " >/dev/null 2>&1")) {
      ADD_FAILURE() << "ssh-keygen failed";
      return false;
    }
    if (::geteuid() == 0) {
      account_ = "zsftp" + randomHex(8);
      password_ = "pw-" + randomHex(16);
      if (!sh("/usr/sbin/useradd -M -N -g nogroup -s /bin/sh -d " + quoted(Root()) + " " + account_) ||
          !sh("echo " + quoted(account_ + ":" + password_) + " | /usr/sbin/chpasswd")) {
        ADD_FAILURE() << "cannot create the account " << account_;
        account_.clear();
        return false;
      }
      user_ = account_;
    } else {
      const passwd* pw = ::getpwuid(::geteuid());
      if (pw == nullptr) return false;
      user_ = pw->pw_name;
    }
    const passwd* pw = ::getpwnam(user_.c_str());
    if (pw == nullptr) return false;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    Give(dir_.Path());
    prepared_ = true;
    return true;
  }

  // Every process below root, from /proc.
  static std::vector<pid_t> descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> links;  // (pid, parent)
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = testing::ReadFile(e.path() / "stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      // "pid (comm) state ppid ..."
      int ppid = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1) continue;
      links.emplace_back(static_cast<pid_t>(std::stoi(name)), static_cast<pid_t>(ppid));
    }
    std::vector<pid_t> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
      const pid_t p = todo.back();
      todo.pop_back();
      for (const auto& [pid, parent] : links) {
        if (parent == p) {
          out.push_back(pid);
          todo.push_back(pid);
        }
      }
    }
    return out;
  }

  void writeConfig() {
    const std::string d = dir_.Path();
    testing::WriteFile(dir_ / "sshd_config",
                       "ListenAddress 127.0.0.1:" + std::to_string(port_) + "\n" +
                           "HostKey " + d + "/hostkey\n"
                           "PidFile none\n"
                           "UsePAM yes\n"
                           "StrictModes no\n"
                           "AuthorizedKeysFile " + d + "/authorized_keys\n"
                           "PubkeyAuthentication yes\n"
                           "PasswordAuthentication " + std::string(offerPassword_ ? "yes" : "no") + "\n" +
                           "KbdInteractiveAuthentication yes\n"
                           "PermitRootLogin no\n"
                           "AllowUsers " + user_ + "\n"
                           "LogLevel VERBOSE\n"
                           "MaxStartups 100\n"
                           "Subsystem sftp internal-sftp\n"
                           "ForceCommand internal-sftp " + (denied_.empty() ? "" : "-P " + denied_ + " ") + "-d " +
                           Root() + "\n");
    Give(dir_ / "sshd_config");
  }

  bool launch() {
    const std::string log = dir_ / "sshd.log";
    const std::string config = dir_ / "sshd_config";
    const size_t from = testing::ReadFile(log).size();
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
      int null = ::open("/dev/null", O_RDONLY);
      if (fd < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
      if (::geteuid() != uid_ && (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0)) {
        ::_exit(126);
      }
      const char* argv[] = {"/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), nullptr};
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    const std::string ready = "Server listening on 127.0.0.1 port " + std::to_string(port_);
    const bool up = waitUntil([&] {
      if (testing::ReadFile(log).find(ready, from) != std::string::npos) return true;
      return ::waitpid(pid_, nullptr, WNOHANG) == pid_ ? (pid_ = -1, true) : false;
    });
    if (!up || pid_ < 0) {
      Stop();
      return false;
    }
    return true;
  }

  testing::TempDir dir_{"zar-sshd-"};
  std::string account_;  // the throwaway account, removed at the end
  std::string user_;
  std::string password_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int port_ = 0;
  pid_t pid_ = -1;
  bool prepared_ = false;
  bool offerPassword_ = true;
  std::string denied_;
};

// The client's HOME while it lives: a temporary folder whose .ssh/known_hosts lists the
// peer's key, with SSH_AUTH_SOCK unset; both come back as they were when it goes away.
class ClientHome {
 public:
  explicit ClientHome(const SSHPeer& peer) {
    save("HOME", home_);
    save("SSH_AUTH_SOCK", sock_);
    ::setenv("HOME", dir_.Path().c_str(), 1);
    ::unsetenv("SSH_AUTH_SOCK");
    ::mkdir((dir_ / ".ssh").c_str(), 0700);
    testing::WriteFile(KnownHosts(), peer.KnownHostsLine());
  }
  ~ClientHome() {
    restore("HOME", home_);
    restore("SSH_AUTH_SOCK", sock_);
  }
  ClientHome(const ClientHome&) = delete;
  ClientHome& operator=(const ClientHome&) = delete;
  std::string KnownHosts() const { return dir_ / ".ssh/known_hosts"; }

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      ::setenv(name, slot->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  testing::TempDir dir_{"zar-sftp-home-"};
  std::optional<std::string> home_, sock_;
};

// ssh-agent on a socket of its own, stopped by its pid.
class SSHAgent {
 public:
  ~SSHAgent() { Stop(); }
  bool Start() {
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      const std::string sock = Socket();
      const char* argv[] = {"/usr/bin/ssh-agent", "-D", "-a", sock.c_str(), nullptr};
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    // The agent binds its socket before it listens, so the file alone can still refuse.
    return waitUntil([&] { return accepts(); });
  }
  bool Add(const std::string& key) {
    return sh("SSH_AUTH_SOCK=" + quoted(Socket()) + " /usr/bin/ssh-add -q " + quoted(key) + " </dev/null >/dev/null 2>&1");
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  std::string Socket() const { return dir_ / "agent.sock"; }

 private:
  bool accepts() const {
    const std::string path = Socket();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    path.copy(addr.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  testing::TempDir dir_{"zar-agent-"};
  pid_t pid_ = -1;
};

// What the SFTP suites start from: sshd running, the client's HOME trusting its key, and
// an ed25519 key file (no passphrase) that it accepts.
struct SFTPServerSide {
  SSHPeer peer;
  std::optional<ClientHome> home;
  testing::TempDir keys{"zar-sftp-keys-"};
  std::string key;

  bool Start() {
    if (!peer.Start()) return false;
    home.emplace(peer);
    key = makeKey(keys, "id_ed25519", "ed25519", false, "");
    peer.Authorize(key + ".pub");
    return true;
  }
};

// The sockets this process holds open.
inline int openSockets() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

}  // namespace zar::remotes::synctest
