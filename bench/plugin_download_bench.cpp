// A 64 MiB http.client download from a loopback HTTPS server (tests/plugins/tls_peer.py,
// certificate from a throwaway CA) streamed into a new project file: the fetcher's checks,
// name pinning and TLS, then the engine's binary transaction (staging, hash, commit,
// index). Beside it, in the same run, `curl` downloads the same URL from the same
// server to a plain file. The name is stood in for by the HTTP client's test seam.
// Prints `row | label | zar | peer | ratio | - |` with milliseconds per download.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/binary/binary_transactions.h"
#include "app/engine.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/pathutil.h"
#include "net/testseam/testseam.h"
#include "plugins/http/host_http.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace zar;

constexpr int64_t kBytes = 64 << 20;
constexpr int kRounds = 5;

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
    exit(1);
  }
  return std::move(*r);
}

void must(const Status& s, const char* what) {
  if (!s) {
    fprintf(stderr, "%s: %s\n", what, s.error().Message().c_str());
    exit(1);
  }
}

void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    fprintf(stderr, "failed: %s\n", cmd.c_str());
    exit(1);
  }
}

class responseSource : public app::BinarySource {
 public:
  explicit responseSource(net::OpenedResponse& r) : r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  net::OpenedResponse& r_;
};

}  // namespace

int main() {
  std::string dir = must(base::MakeTempDir("zar-download-bench-"), "temp dir");
  std::string root = base::Join(dir, "proj");
  must(base::MkdirAll(base::Join(root, ".zevarizov")), "project");
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  must(base::WriteFileAtomic(base::Join(dir, "leaf.ext"), "subjectAltName=DNS:files.example.com\n"), "ext");
  sh("cd " + dir + " && openssl req -x509 " + ec +
     " -days 1 -subj /CN=bench-ca -addext basicConstraints=critical,CA:TRUE -keyout ca.key -out ca.pem 2>/dev/null"
     " && openssl req " + ec + " -subj /CN=files.example.com -keyout key.pem -out leaf.csr 2>/dev/null"
     " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile leaf.ext"
     " -out cert.pem 2>/dev/null");
  std::string out = base::Join(dir, "server.out");
  std::string script = std::string(ZAR_SOURCE_DIR) + "/tests/plugins/tls_peer.py";
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    std::string cert = base::Join(dir, "cert.pem"), key = base::Join(dir, "key.pem"), log = "/dev/null";
    ::execl("/usr/bin/python3", "python3", script.c_str(), cert.c_str(), key.c_str(), log.c_str(), nullptr);
    ::_exit(127);
  }
  int port = 0;
  for (int i = 0; i < 500 && port == 0; ++i) {
    auto text = base::ReadFileLimited(out, 64);
    if (text && text->find('\n') != std::string::npos) {
      port = std::atoi(text->c_str());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (port == 0) {
    fprintf(stderr, "tls_peer.py did not start\n");
    return 1;
  }

  net::TestDialSeam seam;
  seam.Resolve = [](std::string_view) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"203.0.113.10"};
  };
  seam.Dial = [port](std::string_view, std::string_view) -> Result<int> {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fail("connect");
    return fd;
  };
  seam.TrustedPEM = must(base::ReadFileLimited(base::Join(dir, "ca.pem"), 1 << 16), "ca");
  net::testseam::Install(seam);

  auto engine = must(app::Engine::Open(root), "engine");
  plugins::http::HttpClientScope scope;
  scope.Methods = {"GET"};
  scope.Hosts = {"files.example.com"};
  scope.TimeoutMS = 600000;
  const std::string url = "https://files.example.com/bytes/" + std::to_string(kBytes);
  json::Value input = json::Value::MakeObject({{"url", json::Value(url)}});

  double zar_ms = 0, peer_ms = 0;
  for (int round = 0; round < kRounds; ++round) {
    plugins::http::httpClientFetcher fetcher("bench.download", scope, plugins::http::defaultHttpClientEnvironment());
    auto t0 = Clock::now();
    auto opened = must(fetcher.openResponse(base::Context::Background(), input), "open");
    responseSource source(*opened.Response);
    auto [saved, st] = engine->Binary().CreateBinary(base::Context::Background(), "@home",
                                                     "dl-" + std::to_string(round) + ".bin", &source, 0);
    opened.close();
    if (!st || saved.Size != kBytes) {
      fprintf(stderr, "download: %s\n", st ? "short" : st.error().Message().c_str());
      return 1;
    }
    zar_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

    std::string target = base::Join(dir, "curl-" + std::to_string(round) + ".bin");
    auto t1 = Clock::now();
    sh("curl -sSf --cacert " + base::Join(dir, "ca.pem") + " --connect-to files.example.com:443:127.0.0.1:" +
       std::to_string(port) + " -o " + target + " " + url);
    peer_ms += std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
    ::unlink(target.c_str());
  }
  (void)engine->Close();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  sh("rm -rf " + dir);
  printf("row | 64 MiB download into a project file, beside curl to a file | %.0f ms | %.0f ms | %.2fx | - |\n",
         zar_ms / kRounds, peer_ms / kRounds, zar_ms / peer_ms);
  return 0;
}
