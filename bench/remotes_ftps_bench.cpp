// Push through the FTP transport over explicit TLS against vsftpd on 127.0.0.1, beside a
// short Python script (ftplib.FTP_TLS) storing the same tree over one control
// connection, in the same run on the same server: 305 files of 54 MB, one of them 50 MB,
// in 20 folders. zar's times include hashing each file before its upload and recording it
// in the sync store. Printed as `row | label | zar | peer | peer/zar | goal |`, the median
// of alternating rounds (a ratio of 1 means as fast as the script; the goal is within
// 1.5x of it), then the CPU time of zar's rounds beside the script's.
// The server's throwaway certificate is trusted through the tests' dial seam; a second
// row trusts it through the system's certificate bundle instead, as a real server's
// certificate is (the bundle with the certificate added is mounted over the system's
// in a mount namespace of the benchmark's own, when it runs as root and the bundle is
// at /etc/ssl/certs/ca-certificates.crt). Needs vsftpd and openssl (scripts/deps.sh);
// run as root, the server runs as nobody.
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "remotes_bench.h"
#include "base/fsutil.h"
#include "net/testseam/testseam.h"
#include "remotes/ftp/ftp.h"
#include "remotes/push.h"
#include "remotes/store/store.h"

namespace {

using namespace zar;
using namespace zar::remotesbench;

constexpr uid_t kNobody = 65534;

// Stores every file below argv[2] into the folder argv[3] of the server on port argv[1]
// over one control connection, each data connection resuming the control connection's
// TLS session as vsftpd requires.
constexpr const char* kPeer = R"PY(
import ftplib, os, ssl, sys
port, src, dest, cert = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.create_default_context(cafile=cert)
class Reused(ftplib.FTP_TLS):
    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        conn = self.context.wrap_socket(conn, server_hostname=self.host, session=self.sock.session)
        return conn, size
f = Reused(context=ctx)
f.connect("127.0.0.1", port)
f.login("anonymous", "zar@example.test")
f.prot_p()
f.mkd(dest)
for folder, dirs, files in os.walk(src):
    rel = os.path.relpath(folder, src)
    there = dest if rel == "." else dest + "/" + rel
    if rel != ".":
        f.mkd(there)
    for name in sorted(files):
        with open(os.path.join(folder, name), "rb") as body:
            f.storbinary("STOR " + there + "/" + name, body, blocksize=512 * 1024)
f.quit()
)PY";

struct Peer {
  pid_t pid = -1;
  int port = 0;
  ~Peer() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void giveToNobody(const std::string& path) {
  if (::geteuid() != 0) return;
  for (auto& e : std::filesystem::recursive_directory_iterator(path)) {
    if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) die("chown " + e.path().string());
  }
  if (::lchown(path.c_str(), kNobody, kNobody) != 0) die("chown " + path);
}

void start(Peer& p, const std::string& work) {
  const std::string cmd = "cd " + work +
                          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                          "-subj /CN=zar-ftps-bench -addext subjectAltName=IP:127.0.0.1 -keyout key.pem -out cert.pem "
                          "2>/dev/null && chmod 0644 key.pem";
  if (std::system(cmd.c_str()) != 0) die("openssl");
  check(base::MkdirAll(work + "/root/up"), "mkdir");
  check(base::MkdirAll(work + "/peer"), "mkdir");
  ::chmod(work.c_str(), 0755);
  ::chmod((work + "/root/up").c_str(), 0777);
  giveToNobody(work + "/root");
  giveToNobody(work + "/peer");
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  p.pid = ::fork();
  if (p.pid < 0) die("fork");
  if (p.pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(127);
    }
    const std::string script = std::string(ZAR_SOURCE_DIR) + "/tests/remotes/ftppeer/vsftpd.py";
    const std::string root = work + "/root", peer = work + "/peer", cert = work + "/cert.pem", key = work + "/key.pem";
    const char* argv[] = {"/usr/bin/python3", script.c_str(), root.c_str(), peer.c_str(), cert.c_str(), key.c_str(),
                          nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  if (!line.starts_with("PORT ")) die("vsftpd did not start (scripts/deps.sh?)");
  p.port = std::stoi(line.substr(5));
}

// small files of 12 KiB in 20 folders and one of 50 MB: 305 files, 54 MB, by default.
void writeTree(const std::string& root, int small) {
  for (int i = 0; i < small; ++i) {
    const std::string dir = root + "/docs/d" + std::to_string(i % 20);
    check(base::MkdirAll(dir), "mkdir");
    check(base::WriteFileAtomic(dir + "/f" + std::to_string(i) + ".bin", noise(12 * 1024, i)), "write");
  }
  check(base::WriteFileAtomic(root + "/docs/big.bin", noise(size_t{50} << 20, 7)), "write");
}

double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct Times {
  std::vector<double> zar, peer;
  double zarCPU = 0, peerCPU = 0;
};

void zarRound(const std::string& src, const Peer& peer, int n, int files, Times& t) {
  check(base::RemoveAll(src + "/.zevarizov"), "clean");
  Side out = project(src, {.ID = "r1",
                           .Name = "r",
                           .Provider = "ftp",
                           .Endpoint = "ftps://127.0.0.1:" + std::to_string(peer.port),
                           .Bucket = "up/zar" + std::to_string(n)});
  settle();
  const double cpu0 = cpuSeconds(RUSAGE_SELF);
  const auto t0 = Clock::now();
  {
    auto a = remotes::DialFTP("anonymous", "zar@example.test", out.remote);
    if (!a) die(a.error().Message());
    auto pushed = remotes::PushReport({}, *out.store, src, **a, {}, out.binding, out.remote);
    check(pushed.status, "push");
    if (pushed.result.Uploaded != files) die("push did not send the tree");
    check((*a)->Close(), "close");
  }
  t.zar.push_back(seconds(t0));
  t.zarCPU += cpuSeconds(RUSAGE_SELF) - cpu0;
  check(out.store->Close(), "close");
}

void peerRound(const std::string& work, const std::string& src, const Peer& peer, int n, Times& t) {
  settle();
  const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
  t.peer.push_back(shell("/usr/bin/python3 -c '" + std::string(kPeer) + "' " + std::to_string(peer.port) + " " + src +
                         "/docs up/peer" + std::to_string(n) + " " + work + "/cert.pem"));
  t.peerCPU += cpuSeconds(RUSAGE_CHILDREN) - cpu0;
}

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// The system bundle with the server's certificate added, seen by this process alone;
// false when that cannot be arranged.
bool trustThroughSystemBundle(const std::string& work) {
  if (::geteuid() != 0 || ::access(kSystemBundle, R_OK) != 0) return false;
  auto system = base::ReadFileLimited(kSystemBundle, 64 << 20);
  auto cert = base::ReadFileLimited(work + "/cert.pem", 1 << 20);
  if (!system || !cert) return false;
  const std::string bundle = work + "/bundle.pem";
  check(base::WriteFileAtomic(bundle, *system + "\n" + *cert), "write");
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount(bundle.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) == 0;
}

void runRounds(const std::string& work, const std::string& src, const Peer& peer, int small, int first,
               const char* label) {
  Times t;
  constexpr int kRounds = 5;
  for (int r = 0; r < kRounds; ++r) {
    if (r % 2 == 1) peerRound(work, src, peer, first + r, t);
    zarRound(src, peer, first + r, small + 1, t);
    if (r % 2 == 0) peerRound(work, src, peer, first + r, t);
  }
  printRange(label, t.zar, t.peer, ">= 0.67");
  std::printf("CPU per round: zar %.2f s, script %.2f s\n", t.zarCPU / kRounds, t.peerCPU / kRounds);
}

}  // namespace

// An argument gives another number of small files (a quicker look while profiling).
int main(int argc, char** argv) {
  const int small = argc > 1 ? std::atoi(argv[1]) : 304;
  auto dir = base::MakeTempDir("zar-ftps-bench-");
  if (!dir) die(dir.error().Message());
  const std::string work = *dir;
  {
  Peer peer;
  start(peer, work);
  net::TestDialSeam seam;
  auto cert = base::ReadFileLimited(work + "/cert.pem", 1 << 20);
  if (!cert) die(cert.error().Message());
  seam.TrustedPEM = *cert;
  net::testseam::Install(std::move(seam));

  const std::string src = work + "/src";
  writeTree(src, small);
  runRounds(work, src, peer, small, 0, "FTPS push 305 files, 54 MB");
  net::testseam::Reset();
  if (trustThroughSystemBundle(work)) {
    runRounds(work, src, peer, small, 10, "FTPS push 305 files, 54 MB, system trust store");
  } else {
    std::printf("FTPS push through the system trust store: skipped (needs root and %s)\n", kSystemBundle);
  }
  }
  check(base::RemoveAll(work), "clean");
  return 0;
}
