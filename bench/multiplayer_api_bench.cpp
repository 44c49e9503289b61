// The sharing report over HTTP beside the same report made in process: a project with
// 5 bound folders on one `zar hub serve`, served by `zar serve` whose sync is connected
// to every room, asked GET /api/v1/multiplayer/status, and the report called directly
// on a multiplayer engine of the same project in this process. Each folder holds 20
// files, 3 of them pushed. Goal: the HTTP answer at most 1.2x the in-process report.
// Milliseconds per report, median of alternating rounds. Rows:
// `row | label | zar | peer | ratio | goal |`. The hub and the server are the program
// beside this one (or $ZAR_BIN).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "../tests/e2e/ports.h"
#include "hub_child.h"
#include "measure.h"
#include "net/client.h"
#include "zar_bin.h"
#include "multiplayer/status.h"

namespace {

using namespace zar;
using Clock = std::chrono::steady_clock;

constexpr int kBindings = 5;
constexpr int kFiles = 20;
constexpr int kPushed = 3;
constexpr int kRounds = 21;

bool writeFile(const std::string& path, const std::string& text) {
  return base::MkdirAll(base::Dir(path), 0755) && base::WriteFileAtomic(path, text, 0644);
}

}  // namespace

int main() {
  const std::string zar_bin = bench::ZarBinary();
  auto dir = base::MakeTempDir("zar-mp-api-bench-");
  if (!dir || zar_bin.empty()) return 1;
  ::setenv("XDG_CACHE_HOME", (*dir + "/cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (*dir + "/xdg").c_str(), 1);
  bench::HubChild hub = bench::StartHub(zar_bin, *dir);
  if (hub.addr.empty()) {
    std::fprintf(stderr, "hub did not start\n");
    return 1;
  }
  const std::string url = "http://" + hub.addr;
  const std::string root = *dir + "/project";
  int rc = base::MkdirAll(root, 0755) && bench::RunZar(zar_bin, root, {"init"}) == 0 ? 0 : 1;
  auto cfg_text = base::ReadFileLimited(root + "/.zevarizov/config.toml", 1 << 20);
  if (rc || !cfg_text) {
    hub.Stop();
    return 1;
  }
  std::string text = *cfg_text + "\n";
  for (int v = 0; v < kBindings; ++v) {
    const std::string folder = *dir + "/v" + std::to_string(v);
    for (int f = 0; f < kFiles; ++f) {
      if (!writeFile(folder + "/f" + std::to_string(f) + ".txt", "file " + std::to_string(v * 100 + f))) return 1;
    }
    text += "[[volumes]]\nid = \"v" + std::to_string(v) + "\"\npath = \"" + folder + "\"\n\n";
  }
  text += "[multiplayer]\nidentity_folder = \"" + *dir + "/identity\"\n";
  if (!writeFile(root + "/.zevarizov/config.toml", text)) return 1;

  const auto ctx = base::Context::Background();
  auto eng = multiplayer::NewEngine(root);
  if (!eng) return 1;
  for (int v = 0; v < kBindings && !rc; ++v) {
    const std::string vol = "v" + std::to_string(v);
    auto b = multiplayer::CreateRoom(*eng, ctx, url, "@" + vol, vol);
    if (!b) {
      std::fprintf(stderr, "create: %s\n", b.error().Message().c_str());
      rc = 1;
      break;
    }
    for (int f = 0; f < kPushed; ++f) {
      if (!multiplayer::PushFile(*eng, ctx, vol, "f" + std::to_string(f) + ".txt")) rc = 1;
    }
  }
  const int port = e2e::FreePort();
  if (rc || !port || bench::RunZar(zar_bin, root, {"serve", "-d", "--port", std::to_string(port)}) != 0) {
    hub.Stop();
    return 1;
  }
  const std::string status_url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/multiplayer/status";
  auto connected = [&] {
    auto got = net::Do(ctx, "GET", status_url, "", {});
    if (!got || got->Status != 200) return 0;
    int n = 0;
    for (size_t at = 0; (at = got->Body.find("\"connection\":\"connected\"", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  bool ready = false;
  for (int i = 0; i < 600 && !ready; ++i) {
    ready = connected() == kBindings;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ready) {
    std::fprintf(stderr, "the sync did not connect every binding\n");
    rc = 1;
  }
  std::vector<double> ours, peer;
  for (int r = 0; r < kRounds && !rc; ++r) {
    auto t0 = Clock::now();
    auto got = net::Do(ctx, "GET", status_url, "", {});
    auto t1 = Clock::now();
    auto report = multiplayer::Status(*eng, ctx);
    auto t2 = Clock::now();
    if (!got || got->Status != 200 || !report || report->Bindings.size() != kBindings) {
      std::fprintf(stderr, "round %d failed\n", r);
      rc = 1;
      break;
    }
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    peer.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  if (!rc) {
    const double a = bench::median(ours), b = bench::median(peer);
    std::printf("row | status of %d bindings over HTTP vs in process (ms) | %.2f | %.2f | %.2f | <= 1.2 |\n",
                kBindings, a, b, a / b);
  }
  (void)bench::RunZar(zar_bin, root, {"serve", "stop"});
  hub.Stop();
  (void)base::RemoveAll(*dir);
  return rc;
}
