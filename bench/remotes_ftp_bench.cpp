// Push and pull through the FTP transport against pyftpdlib on 127.0.0.1, beside lftp's
// `mirror -R` and `mirror` over one connection each, in the same run: 1,000 files of
// 4 KiB, and one file of 500 MB. zar's times include hashing each file before its upload
// and recording it in the sync store. Printed as `row | label | zar | lftp | lftp/zar |
// goal |`, the median of alternating rounds (a ratio of 1 means as fast as lftp); the
// small rows, which move a lot from run to run on a shared machine, take more rounds,
// with zar or lftp first by turns, and give the range of the rounds' own ratios too; then
// the control-connection commands per file of zar's push and pull, from the server's log,
// and the MD5 of the 500 MB file alone: the floor of both its transfers, which must
// answer that digest.
// Needs python3-pyftpdlib and lftp (scripts/deps.sh).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "remotes_bench.h"
#include "base/fsutil.h"
#include "remotes/ftp/ftp.h"
#include "remotes/pull.h"
#include "remotes/push.h"
#include "remotes/store/store.h"

namespace {

using namespace zar;
using namespace zar::remotesbench;

// pyftpdlib logging every command it receives, on a free port; killed at exit.
constexpr const char* kServer = R"PY(
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(filename=sys.argv[2], level=logging.DEBUG)
a = DummyAuthorizer()
a.add_user("sync", "secret", sys.argv[1], perm="elradfmwMT")
FTPHandler.authorizer = a
s = FTPServer(("127.0.0.1", 0), FTPHandler)
print("PORT", s.socket.getsockname()[1], flush=True)
s.serve_forever()
)PY";

struct Peer {
  pid_t pid = -1;
  int port = 0;
  std::string log;
  ~Peer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void start(Peer& p, const std::string& root, const std::string& log) {
  p.log = log;
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  p.pid = ::fork();
  if (p.pid < 0) die("fork");
  if (p.pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    const char* argv[] = {"/usr/bin/python3", "-c", kServer, root.c_str(), log.c_str(), nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  if (!line.starts_with("PORT ")) die("pyftpdlib did not start (scripts/deps.sh?)");
  p.port = std::stoi(line.substr(5));
}

// The commands the server has received so far ("<- " lines of its debug log).
long commands(const Peer& p) {
  std::ifstream in(p.log);
  std::string line;
  long n = 0;
  while (std::getline(in, line)) {
    if (line.find("<- ") != std::string::npos) ++n;
  }
  return n;
}

remotes::Remote ftpRemote(int port, const std::string& bucket) {
  return {.ID = "r1", .Name = "r", .Provider = "ftp", .Endpoint = "127.0.0.1:" + std::to_string(port), .Bucket = bucket};
}

std::shared_ptr<remotes::FTP> dial(const remotes::Remote& r) {
  auto a = remotes::DialFTP("sync", "secret", r);
  if (!a) die(a.error().Message());
  return *a;
}

struct Times {
  std::vector<double> push, pull, mirror_out, mirror_back;
  double pushCommands = 0, pullCommands = 0;
};

// Each round pulls into folders of its own, all removed after the last round
// (removeRounds): freeing the last round's thousands of files just before a timed step
// makes every create that follows scan past the freed inodes on this kind of file
// system (ext4 without a journal) when the creating side flushes its files, as zar's
// pull does and lftp does not, so a round would time the one before it's clean-up.
std::string pulledInto(const std::string& work, int n) { return work + "/back" + std::to_string(n); }
std::string mirroredInto(const std::string& work, int n) { return work + "/mirrored" + std::to_string(n); }

void removeRounds(const std::string& work, int rounds) {
  for (int n = 0; n < rounds; ++n) {
    check(base::RemoveAll(pulledInto(work, n)), "clean");
    check(base::RemoveAll(mirroredInto(work, n)), "clean");
  }
}

// zar's push and pull of src.
void zarRound(const std::string& work, const std::string& src, const Peer& peer, int n, int files, Times& t) {
  const std::string back = pulledInto(work, n);
  const std::string bucket = "zar" + std::to_string(n);
  check(base::RemoveAll(src + "/.zevarizov"), "clean");
  Side out = project(src, ftpRemote(peer.port, bucket));
  long c0 = commands(peer);
  settle();
  auto t0 = Clock::now();
  {
    auto a = dial(out.remote);
    auto pushed = remotes::PushReport({}, *out.store, src, *a, {}, out.binding, out.remote);
    check(pushed.status, "push");
    check(a->Close(), "close");
  }
  t.push.push_back(seconds(t0));
  t.pushCommands = static_cast<double>(commands(peer) - c0) / files;
  check(out.store->Close(), "close");

  Side in = project(back, ftpRemote(peer.port, bucket));
  c0 = commands(peer);
  settle();
  t0 = Clock::now();
  {
    auto a = dial(in.remote);
    auto pulled = remotes::PullReport({}, *in.store, back, *a, {}, in.binding, in.remote);
    check(pulled.status, "pull");
    if (pulled.result.Downloaded != files) die("pull did not get what push sent");
    check(a->Close(), "close");
  }
  t.pull.push_back(seconds(t0));
  t.pullCommands = static_cast<double>(commands(peer) - c0) / files;
  check(in.store->Close(), "close");
}

// lftp's mirror of src's docs there and back.
void lftpRound(const std::string& work, const std::string& src, const Peer& peer, int n, Times& t) {
  const std::string mirrored = mirroredInto(work, n), lftpDir = "lftp" + std::to_string(n);
  const std::string open = "lftp -u sync,secret -p " + std::to_string(peer.port) +
                           " -e 'set net:connection-limit 1; set mirror:parallel-transfer-count 1; ";
  settle();
  t.mirror_out.push_back(
      shell(open + "mirror -R " + src + "/docs " + lftpDir + "; quit' 127.0.0.1 >/dev/null"));
  settle();
  t.mirror_back.push_back(shell(open + "mirror " + lftpDir + " " + mirrored + "; quit' 127.0.0.1 >/dev/null"));
}

// One round of both; lftp goes first when lftp_first.
void round(const std::string& work, const std::string& src, const Peer& peer, int n, int files, Times& t,
           bool lftp_first = false) {
  if (lftp_first) lftpRound(work, src, peer, n, t);
  zarRound(work, src, peer, n, files, t);
  if (!lftp_first) lftpRound(work, src, peer, n, t);
}

}  // namespace

int main(int argc, char** argv) {
  // "small" or "big" runs one half only.
  const std::string only = argc > 1 ? argv[1] : "";
  auto dir = base::MakeTempDir("zar-ftp-bench-");
  if (!dir) die(dir.error().Message());
  const std::string work = *dir;
  Peer peer;
  check(base::MkdirAll(work + "/peer"), "mkdir");
  start(peer, work + "/peer", work + "/peer.log");
  int n = 0;

  const std::string small = work + "/small";
  if (only != "big") {
    writeSmallTree(small);
    Times ts;
    constexpr int kSmallRounds = 7;
    for (int r = 0; r < kSmallRounds; ++r) round(work, small, peer, n++, 1000, ts, r % 2 == 1);
    removeRounds(work, n);
    printRange("push 1000 x 4 KiB", ts.push, ts.mirror_out, ">= 1");
    printRange("pull 1000 x 4 KiB", ts.pull, ts.mirror_back, ">= 1");
    std::printf("commands per file: push %.2f, pull %.2f\n", ts.pushCommands, ts.pullCommands);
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
    round(work, big, peer, n, 1, tb);
    // One file each: removing them frees no inodes to speak of, and keeps the disk free.
    removeRounds(work, ++n);
    md5_floor.Time(big + "/docs/big.bin");
  }
  print("push 1 x 500 MB", tb.push, tb.mirror_out, ">= 1");
  print("pull 1 x 500 MB", tb.pull, tb.mirror_back, ">= 1");
  md5_floor.Print(tb.mirror_out, tb.mirror_back);

  check(base::RemoveAll(work), "clean");
  return 0;
}
