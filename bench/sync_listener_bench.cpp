// A sync listener of a served project (`zar serve -d`) answering the manifest of a
// folder of 10,000 files of 64 KiB, fetched with curl, beside sha256sum of the same
// files, in alternating rounds (the listener rehashes the folder on every manifest).
// Then the latency of GET /api/v1/sync/status sent again and again while a manifest is
// being computed, beside the same request on an idle server: the engine lock is not
// held while the folder is hashed. Printed as `row | label | zar | peer | peer/zar |
// goal |` with medians in seconds; BENCH_FILES sets another number of files.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "remotes_bench.h"
#include "zar_bin.h"

namespace {

using namespace zar;
using namespace zar::remotesbench;

void writePlain(const std::string& path, const std::string& bytes) {
  check(base::MkdirAll(base::Dir(path)), "mkdir");
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) die("write " + path);
  ::close(fd);
}

std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) die("popen " + cmd);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) die("failed: " + cmd);
  return out;
}

void print(const std::string& label, const std::vector<double>& zar, const std::vector<double>& peer,
           const std::string& goal) {
  const double z = median(zar), p = median(peer);
  std::printf("| %s | %.3f | %.3f | %.2f | %s |\n", label.c_str(), z, p, p / z, goal.c_str());
}

}  // namespace

int main() {
  const std::string zar_bin = bench::ZarBinary();
  if (zar_bin.empty() || ::access(zar_bin.c_str(), X_OK) != 0) die("no zar executable; set ZAR_BIN");
  const int files = std::getenv("BENCH_FILES") ? std::atoi(std::getenv("BENCH_FILES")) : 10000;
  auto tmp = base::MakeTempDir("zar-listener-bench-");
  if (!tmp) die(tmp.error().Message());
  const std::string project = *tmp + "/project";
  check(base::MkdirAll(project), "mkdir");
  if (bench::RunZar(zar_bin, project, {"init"}) != 0) die("zar init");
  for (int i = 0; i < files; ++i) {
    writePlain(project + "/docs/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".bin", noise(65536, i));
  }
  if (bench::RunZar(zar_bin, project, {"sync", "listener", "add", "--name", "bench", "--path", "docs"}) != 0) {
    die("zar sync listener add");
  }
  const std::string toml = capture("cat '" + project + "/.zevarizov/config.toml'");
  std::smatch m;
  if (!std::regex_search(toml, m, std::regex("\\[sync\\.listeners\\.([0-9a-f]+)\\]\nkey = \"([^\"]+)\""))) {
    die("no listener key in config.toml");
  }
  const std::string id = m[1].str(), key = m[2].str();
  const std::string port = std::to_string(20000 + ::getpid() % 20000);
  if (bench::RunZar(zar_bin, project, {"serve", "-d", "--port", port}) != 0) die("zar serve -d");
  const std::string base = "http://127.0.0.1:" + port;
  const std::string manifest = "curl -sSf -o /dev/null -H 'X-Zar-Sync-Key: " + key + "' '" + base +
                               "/sync/dumb/v1/" + id + "?op=manifest'";
  const std::string status = "curl -sSf -o /dev/null -w '%{time_total}' '" + base + "/api/v1/sync/status'";

  (void)shell("cd '" + project + "/docs' && find . -type f -print0 | xargs -0 cat >/dev/null");
  std::vector<double> zar, peer;
  for (int r = 0; r < 3; ++r) {
    zar.push_back(shell(manifest));
    peer.push_back(shell("cd '" + project + "/docs' && find . -type f -print0 | xargs -0 sha256sum >/dev/null"));
  }
  print("manifest " + std::to_string(files) + " x 64 KiB", zar, peer, ">= 0.8");

  std::vector<double> idle, busy;
  for (int i = 0; i < 20; ++i) idle.push_back(std::stod(capture(status)));
  std::atomic<bool> done{false};
  std::thread hashing([&] {
    (void)shell(manifest);
    done = true;
  });
  ::usleep(100000);
  while (!done) busy.push_back(std::stod(capture(status)));
  hashing.join();
  if (busy.empty()) busy.push_back(0);
  std::printf("| status while a manifest is hashed (%zu requests) | %.4f | %.4f (idle) | %.2f | no lock held |\n",
              busy.size(), median(busy), median(idle), median(idle) / median(busy));
  double worst = 0;
  for (double b : busy) worst = std::max(worst, b);
  std::printf("| slowest status during the manifest | %.4f | | | |\n", worst);

  (void)bench::RunZar(zar_bin, project, {"serve", "stop"});
  check(base::RemoveAll(*tmp), "clean");
  return 0;
}
