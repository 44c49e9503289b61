// Push and pull through the SFTP transport against sshd on 127.0.0.1, beside OpenSSH's
// `sftp -b` running one put (or get) per file over one connection, in the same run:
// 1,000 files of 4 KiB, and one file of 500 MB. zar's times include hashing each file
// before its upload and recording it in the sync store. Printed as `row | label | zar |
// sftp | sftp/zar | goal |`, the median of alternating rounds (a ratio of 1 means as fast
// as sftp), and the MD5 of the 500 MB file alone, the floor of both its transfers, which
// must answer that digest. sshd runs as the user running this, or as nobody under root (key sign-in).
// Needs openssh-server and openssh-client (scripts/deps.sh).
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remotes_bench.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "remotes/pull.h"
#include "remotes/push.h"
#include "remotes/sftp/sftp.h"
#include "remotes/store/store.h"

namespace {

using namespace zar;
using namespace zar::remotesbench;

constexpr uid_t kNobody = 65534;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Peer {
  pid_t pid = -1;
  int port = 0;
  std::string dir, user;
  ~Peer() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string data() const { return dir + "/data"; }
};

void start(Peer& p, const std::string& dir, const std::string& pubkey) {
  p.dir = dir;
  const bool root = ::geteuid() == 0;
  const uid_t uid = root ? kNobody : ::geteuid();
  const passwd* pw = ::getpwuid(uid);
  if (pw == nullptr) die("no account for the server");
  p.user = pw->pw_name;
  check(base::MkdirAll(p.data()), "mkdir");
  shell("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/hostkey");
  shell("cp " + pubkey + " " + dir + "/authorized_keys");
  for (int attempt = 0; attempt < 5 && p.pid < 0; ++attempt) {
    p.port = 20000 + static_cast<int>(::getpid() * 7 + attempt * 131) % 40000;
    std::ofstream(dir + "/sshd_config")
        << "ListenAddress 127.0.0.1:" << p.port << "\nHostKey " << dir << "/hostkey\nPidFile none\nUsePAM yes\n"
        << "StrictModes no\nAuthorizedKeysFile " << dir << "/authorized_keys\nAllowUsers " << p.user
        << "\nSubsystem sftp internal-sftp\nForceCommand internal-sftp -d " << p.data() << "\n";
    if (root) shell("chown -R " + std::to_string(uid) + " " + dir);
    const std::string log = dir + "/sshd.log";
    p.pid = ::fork();
    if (p.pid < 0) die("fork");
    if (p.pid == 0) {
      ::setpgid(0, 0);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(126);
      const std::string config = dir + "/sshd_config";
      const char* argv[] = {"/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), nullptr};
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    const std::string ready = "Server listening on 127.0.0.1 port " + std::to_string(p.port);
    for (int i = 0; i < 3000; ++i) {
      if (slurp(log).find(ready) != std::string::npos) return;
      if (::waitpid(p.pid, nullptr, WNOHANG) == p.pid) {
        p.pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  die("sshd did not start: " + slurp(dir + "/sshd.log"));
}

struct Times {
  std::vector<double> push, pull, put, get;
};

// Every file of tree (relative names), for the batch.
std::vector<std::string> filesOf(const std::string& tree) {
  std::vector<std::string> out;
  base::Walk(tree, [&](const std::string& path, const base::DirEntry& e, const Error*) {
    if (e.type == base::FileType::Regular) out.push_back(path.substr(tree.size() + 1));
    return base::WalkAction::Continue;
  });
  return out;
}

void round(const std::string& work, const std::string& src, const Peer& peer, const config::SyncCredential& cred,
           const std::string& sftp, int n, int files, Times& t) {
  const std::string back = work + "/back", fetched = work + "/fetched";
  const std::string bucket = "zar" + std::to_string(n), peerDir = "sftp" + std::to_string(n);
  check(base::RemoveAll(back), "clean");
  check(base::RemoveAll(fetched), "clean");
  check(base::RemoveAll(src + "/.zevarizov"), "clean");
  const remotes::Remote remote{.ID = "r1", .Name = "r", .Provider = "sftp",
                               .Endpoint = "127.0.0.1:" + std::to_string(peer.port), .Bucket = bucket};
  Side out = project(src, remote);
  settle();
  auto t0 = Clock::now();
  {
    auto a = remotes::DialSFTP(out.remote, cred);
    if (!a) die(a.error().Message());
    auto pushed = remotes::PushReport({}, *out.store, src, **a, {}, out.binding, out.remote);
    check(pushed.status, "push");
    check((*a)->Close(), "close");
  }
  t.push.push_back(seconds(t0));
  check(out.store->Close(), "close");

  Side in = project(back, remote);
  settle();
  t0 = Clock::now();
  {
    auto a = remotes::DialSFTP(in.remote, cred);
    if (!a) die(a.error().Message());
    auto pulled = remotes::PullReport({}, *in.store, back, **a, {}, in.binding, in.remote);
    check(pulled.status, "pull");
    if (pulled.result.Downloaded != files) die("pull did not get what push sent");
    check((*a)->Close(), "close");
  }
  t.pull.push_back(seconds(t0));
  check(in.store->Close(), "close");

  // The same tree through sftp's batch mode: its folders made first, then one put per file.
  const std::vector<std::string> names = filesOf(src + "/docs");
  std::string puts = "-mkdir " + peerDir + "\n", gets;
  std::vector<std::string> dirs;
  for (const std::string& f : names) {
    const std::string d = base::Dir(f);
    if (d != "." && !d.empty() && std::find(dirs.begin(), dirs.end(), d) == dirs.end()) {
      dirs.push_back(d);
      puts += "-mkdir " + peerDir + "/" + d + "\n";
      check(base::MkdirAll(fetched + "/" + d), "mkdir");
    }
  }
  check(base::MkdirAll(fetched), "mkdir");
  for (const std::string& f : names) {
    puts += "put " + src + "/docs/" + f + " " + peerDir + "/" + f + "\n";
    gets += "get " + peerDir + "/" + f + " " + fetched + "/" + f + "\n";
  }
  std::ofstream(work + "/puts") << puts;
  std::ofstream(work + "/gets") << gets;
  settle();
  t.put.push_back(shell(sftp + " -b " + work + "/puts " + peer.user + "@127.0.0.1 >/dev/null"));
  settle();
  t.get.push_back(shell(sftp + " -b " + work + "/gets " + peer.user + "@127.0.0.1 >/dev/null"));
}

}  // namespace

int main(int argc, char** argv) {
  // "small" or "big" runs one half only.
  const std::string only = argc > 1 ? argv[1] : "";
  auto dir = base::MakeTempDir("zar-sftp-bench-");
  if (!dir) die(dir.error().Message());
  const std::string work = *dir;
  ::chmod(work.c_str(), 0755);
  check(base::MkdirAll(work + "/home/.ssh"), "mkdir");
  shell("ssh-keygen -q -t ed25519 -N '' -f " + work + "/home/.ssh/id_ed25519");
  Peer peer;
  check(base::MkdirAll(work + "/peer"), "mkdir");
  start(peer, work + "/peer", work + "/home/.ssh/id_ed25519.pub");
  {
    std::string key = slurp(work + "/peer/hostkey.pub");
    key = key.substr(0, key.find(' ', key.find(' ') + 1));
    std::ofstream(work + "/home/.ssh/known_hosts") << "[127.0.0.1]:" << peer.port << " " << key << "\n";
  }
  ::setenv("HOME", (work + "/home").c_str(), 1);
  const config::SyncCredential cred{.Username = peer.user, .AuthMode = "key",
                                    .IdentityFile = work + "/home/.ssh/id_ed25519"};
  const std::string sftp = "sftp -q -P " + std::to_string(peer.port) + " -i " + work + "/home/.ssh/id_ed25519 -o UserKnownHostsFile=" +
                           work + "/home/.ssh/known_hosts -o BatchMode=yes";
  int n = 0;

  const std::string small = work + "/small";
  if (only != "big") {
    writeSmallTree(small);
    Times ts;
    for (int r = 0; r < 3; ++r) round(work, small, peer, cred, sftp, n++, 1000, ts);
    print("push 1000 x 4 KiB", ts.push, ts.put, ">= 1");
    print("pull 1000 x 4 KiB", ts.pull, ts.get, ">= 1");
  }
  check(base::RemoveAll(small), "clean");
  if (only == "small") {
    check(base::RemoveAll(work), "clean");
    return 0;
  }

  const std::string big = work + "/big";
  writeBigTree(big);
  Times tb;
  Floor md5_floor;
  for (int r = 0; r < 3; ++r) {
    round(work, big, peer, cred, sftp, n++, 1, tb);
    md5_floor.Time(big + "/docs/big.bin");
  }
  print("push 1 x 500 MB", tb.push, tb.put, ">= 1");
  print("pull 1 x 500 MB", tb.pull, tb.get, ">= 1");
  md5_floor.Print(tb.put, tb.get);

  check(base::RemoveAll(work), "clean");
  return 0;
}
