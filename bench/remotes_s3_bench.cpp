// Push and pull through the S3 transport against the npm S3 server on 127.0.0.1, beside
// a shell loop of one signed `curl -T` per file (its payload hash from sha256sum) and one
// `curl -o` per file, in the same run: 1,000 files of 4 KiB, and one file of 500 MB.
// zar's times include hashing each file before its upload and recording it in the sync
// store. Printed as `row | label | zar | curl loop | loop/zar | goal |`, the median of
// alternating rounds (a ratio of 1 means as fast as the loop).
// Needs node and the npm package that scripts/deps.sh installs into the build folder.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "remotes_bench.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "remotes/pull.h"
#include "remotes/push.h"
#include "remotes/s3/s3.h"
#include "remotes/store/store.h"

namespace {

using namespace zar;
using namespace zar::remotesbench;


// The S3 server, started on a free port; killed at exit.
struct Peer {
  pid_t pid = -1;
  int port = 0;
  ~Peer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void start(Peer& p, const std::string& data) {
  const std::string script = std::string(ZAR_SOURCE_DIR) + "/tests/remotes/s3peer/run.js";
  const std::string module = std::string(ZAR_BINARY_DIR) + "/npm/node_modules/@20minutes/s3rver";
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  p.pid = ::fork();
  if (p.pid < 0) die("fork");
  if (p.pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    const char* argv[] = {"/usr/bin/node", "--openssl-legacy-provider", script.c_str(), module.c_str(), data.c_str(), "0", nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  if (!line.starts_with("PORT ")) die("the S3 server did not start (node and scripts/deps.sh?)");
  p.port = std::stoi(line.substr(5));
}

remotes::Remote s3Remote(int port, const std::string& bucket) {
  return {.ID = "r1", .Name = "r", .Provider = "s3", .Endpoint = "127.0.0.1:" + std::to_string(port), .Bucket = bucket};
}

std::shared_ptr<remotes::S3> dial(const remotes::Remote& r) {
  auto a = remotes::Dial("S3RVER", "S3RVER", r);
  if (!a) die(a.error().Message());
  return *a;
}

struct Times {
  std::vector<double> push, pull, loop_out, loop_back;
};

constexpr const char* kSign = "--aws-sigv4 aws:amz:us-east-1:s3 --user S3RVER:S3RVER";
constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// One round over the tree under src/docs: push and pull, then the curl loops out and back.
void round(const std::string& work, const std::string& src, int port, int n, Times& t) {
  const std::string back = work + "/back", loop = work + "/loop";
  const std::string bucket = "zar" + std::to_string(n), loopBucket = "loop" + std::to_string(n);
  check(base::RemoveAll(back), "clean");
  check(base::RemoveAll(loop), "clean");
  check(base::RemoveAll(src + "/.zevarizov"), "clean");
  Side out = project(src, s3Remote(port, bucket));
  auto t0 = Clock::now();
  auto pushed = remotes::PushReport({}, *out.store, src, *dial(out.remote), {}, out.binding, out.remote);
  t.push.push_back(seconds(t0));
  check(pushed.status, "push");
  check(out.store->Close(), "close");

  Side in = project(back, s3Remote(port, bucket));
  t0 = Clock::now();
  auto pulled = remotes::PullReport({}, *in.store, back, *dial(in.remote), {}, in.binding, in.remote);
  t.pull.push_back(seconds(t0));
  check(pulled.status, "pull");
  check(in.store->Close(), "close");
  if (pulled.result.Downloaded != pushed.result.Uploaded) die("pull did not get what push sent");

  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/" + loopBucket;
  shell(std::string("curl -sf -X PUT ") + kSign + " -H 'x-amz-content-sha256: " + kEmptySha + "' " + base);
  t.loop_out.push_back(shell("cd '" + src + "/docs' && find . -type f -printf '%P\\n' | while read -r f; do "
                             "curl -sf " + kSign + " -H \"x-amz-content-sha256: $(sha256sum \"$f\" | cut -d' ' -f1)\" "
                             "-T \"$f\" '" + base + "/site/'\"$f\" >/dev/null || exit 1; done"));
  t.loop_back.push_back(shell("cd '" + src + "/docs' && find . -type f -printf '%P\\n' | while read -r f; do "
                              "curl -sf --create-dirs " + kSign + " -H 'x-amz-content-sha256: " + kEmptySha + "' "
                              "-o '" + loop + "/'\"$f\" '" + base + "/site/'\"$f\" || exit 1; done"));
}

}  // namespace

int main(int argc, char** argv) {
  // "small" or "big" runs one half only.
  const std::string only = argc > 1 ? argv[1] : "";
  auto dir = base::MakeTempDir("zar-s3-bench-");
  if (!dir) die(dir.error().Message());
  const std::string work = *dir;
  Peer peer;
  check(base::MkdirAll(work + "/peer"), "mkdir");
  start(peer, work + "/peer");
  int n = 0;

  const std::string small = work + "/small";
  for (int i = 0; i < (only == "big" ? 0 : 1000); ++i) {
    const std::string path = small + "/docs/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".bin";
    check(base::MkdirAll(base::Dir(path)), "mkdir");
    check(base::WriteFileAtomic(path, noise(4096, i)), "write");
  }
  if (only != "big") {
    Times ts;
    for (int r = 0; r < 3; ++r) round(work, small, peer.port, n++, ts);
    print("push 1000 x 4 KiB", ts.push, ts.loop_out, ">= 1");
    print("pull 1000 x 4 KiB", ts.pull, ts.loop_back, ">= 1");
  }
  check(base::RemoveAll(small), "clean");
  if (only == "small") {
    check(base::RemoveAll(work), "clean");
    return 0;
  }

  const std::string big = work + "/big";
  check(base::MkdirAll(big + "/docs"), "mkdir");
  check(base::WriteFileAtomic(big + "/docs/big.bin", noise(size_t{500} << 20, 7)), "write");
  Times tb;
  for (int r = 0; r < 3; ++r) round(work, big, peer.port, n++, tb);
  print("push 1 x 500 MB", tb.push, tb.loop_out, ">= 1");
  print("pull 1 x 500 MB", tb.pull, tb.loop_back, ">= 1");

  check(base::RemoveAll(work), "clean");
  return 0;
}
