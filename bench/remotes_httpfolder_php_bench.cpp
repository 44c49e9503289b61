// Push through the HTTP-folder transport to the rendered endpoint script under PHP's
// built-in server (`php -S` on 127.0.0.1, as an ordinary web host with PHP runs it),
// beside a plain PUT loop of curl with the same key and hash headers, one process per
// file and without curl's own `Expect` (which this server never answers), in the same
// run on the same server: 305 files of 12 KiB in 20 folders. zar's times include both
// manifest fetches of the run, hashing and recording every file. Printed as
// `row | label | zar | peer | peer/zar | goal |`, the median of alternating rounds (the
// goal is within 2x of the loop), after each round's pair. Needs php-cli (scripts/deps.sh).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "remotes_bench.h"
#include "base/fsutil.h"
#include "remotes/dumbserver_php.h"
#include "remotes/httpfolder/httpfolder.h"
#include "remotes/push.h"
#include "remotes/store/store.h"

namespace {

using namespace zar;
using namespace zar::remotesbench;

constexpr const char* kKey = "bench-key-of-the-php-folder";
int kFiles = 305;

struct PHPServer {
  pid_t pid = -1;
  std::string url;  // of the endpoint script
  ~PHPServer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A free port on 127.0.0.1, let go again for the server to take.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    die("free port");
  }
  const int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

void start(PHPServer& s, const std::string& site) {
  auto script = remotes::RenderDumbserverPHP(kKey, "");
  if (!script) die(script.error().Message());
  check(base::MkdirAll(site + "/zar-data"), "mkdir");
  check(base::WriteFileAtomic(site + "/dumbserver.php", *script), "write");
  const int port = freePort();
  s.pid = ::fork();
  if (s.pid < 0) die("fork");
  if (s.pid == 0) {
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const char* argv[] = {"/usr/bin/php", "-S", listen.c_str(), "-t", site.c_str(), nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  s.url = "http://127.0.0.1:" + std::to_string(port) + "/dumbserver.php";
  // The server prints nothing when it listens: wait until it answers.
  shell("curl -s -o /dev/null --retry 60 --retry-delay 1 --retry-connrefused '" + s.url + "'");
}

struct Times {
  std::vector<double> zar, loop;
};

// Each round starts from an empty folder on the server, so every file is sent.
void zarRound(const std::string& src, const std::string& data, const PHPServer& php, Times& t) {
  check(base::RemoveAll(src + "/.zevarizov"), "clean");
  check(base::RemoveAll(data), "clean");
  check(base::MkdirAll(data), "mkdir");
  Side out = project(src, {.ID = "r1", .Name = "r", .Provider = "http-folder", .Endpoint = php.url});
  settle();
  const auto t0 = Clock::now();
  {
    auto a = remotes::OpenAdapter(src, out.remote, config::SyncCredential{.Key = kKey});
    if (!a) die(a.error().Message());
    auto pushed = remotes::PushReport({}, *out.store, src, **a, {}, out.binding, out.remote);
    check(pushed.status, "push");
    if (pushed.result.Uploaded != kFiles) die("push left files out");
  }
  t.zar.push_back(seconds(t0));
  check(out.store->Close(), "close");
}

void loopRound(const std::string& src, const PHPServer& php, int n, Times& t) {
  const std::string key = std::string("-H 'X-Zar-Sync-Key: ") + kKey + "'";
  settle();
  t.loop.push_back(shell("cd " + src + "/docs && find . -type f -printf '%P\\n' | while read -r f; do "
                         "h=$(sha256sum \"$f\" | cut -d' ' -f1); curl -sSf -o /dev/null -H 'Expect:' " + key +
                         " -H \"X-Zar-Sync-Hash: sha256:$h\" -T \"$f\" \"" + php.url + "?op=file&path=loop" +
                         std::to_string(n) + "/$f\"; done"));
}

}  // namespace

// An argument gives another number of files (a quicker look).
int main(int argc, char** argv) {
  if (argc > 1) kFiles = std::atoi(argv[1]);
  if (::access("/usr/bin/php", X_OK) != 0) die("php is missing (scripts/deps.sh)");
  auto dir = base::MakeTempDir("zar-php-bench-");
  if (!dir) die(dir.error().Message());
  const std::string work = *dir;
  {
    PHPServer php;
    start(php, work + "/site");
    const std::string src = work + "/src";
    for (int i = 0; i < kFiles; ++i) {
      const std::string folder = src + "/docs/d" + std::to_string(i % 20);
      check(base::MkdirAll(folder), "mkdir");
      check(base::WriteFileAtomic(folder + "/f" + std::to_string(i) + ".bin", noise(12 * 1024, i)), "write");
    }
    Times t;
    constexpr int kRounds = 5;
    for (int r = 0; r < kRounds; ++r) {
      if (r % 2 == 1) loopRound(src, php, r, t);
      zarRound(src, work + "/site/zar-data", php, t);
      if (r % 2 == 0) loopRound(src, php, r, t);
    }
    for (size_t i = 0; i < t.zar.size(); ++i) std::fprintf(stderr, "round %zu: zar %.2f s, loop %.2f s\n", i, t.zar[i], t.loop[i]);
    printRange("HTTP-folder push to php -S, 305 x 12 KiB", t.zar, t.loop, ">= 0.5");
  }
  check(base::RemoveAll(work), "clean");
  return 0;
}
