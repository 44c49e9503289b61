// One 200 MiB file through `zar hub serve` on loopback: the client's upload (hash, then
// 2 MiB chunks; the hub verifies) and its download (2 MiB ranged chunks, each flushed,
// then the verified placement), beside the floor for the same bytes on the same disk:
// `cp` of the file and two `sha256sum` passes. Three rounds, interleaved; medians.
// Goal, printed as ratios: each transfer within 2x the floor.
// The hub is the program beside this one (or $ZAR_BIN). Rows: `row | label | value |`.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hub_child.h"
#include "zar_bin.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/ids.h"
#include "multiplayer/client.h"
#include "multiplayer/identity.h"
#include "multiplayer/transfer.h"

namespace {

using namespace zar;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kSize = size_t{200} << 20;
constexpr int kRounds = 3;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 200 MiB that differ in every round, so the hub never holds them already.
bool writeContent(const std::string& path, int round) {
  auto seed = base::RandomBytes(1 << 20);
  if (!seed) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (size_t i = 0; i < kSize / seed->size(); ++i) {
    (*seed)[0] = static_cast<char>(i);
    (*seed)[1] = static_cast<char>(round);
    out.write(seed->data(), static_cast<std::streamsize>(seed->size()));
  }
  return static_cast<bool>(out.flush());
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string zar_bin = bench::ZarBinary();
  if (zar_bin.empty()) return 1;
  auto made = base::MakeTempDir("zar-mp-transfer-bench-");
  if (!made) return 1;
  const std::string dir = *made;
  ::setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);

  bench::HubChild hub = bench::StartHub(zar_bin, dir);
  const std::string addr = hub.addr;
  auto stop = [&] {
    hub.Stop();
    (void)base::RemoveAll(dir);
  };
  if (addr.empty()) {
    std::fprintf(stderr, "the hub did not start (%s)\n", zar_bin.c_str());
    stop();
    return 1;
  }
  auto id = multiplayer::LoadOrCreateIdentity(dir + "/identity", dir + "/project/.zevarizov/multiplayer/device.key");
  if (!id) return 1;
  auto who = std::make_shared<const multiplayer::Identity>(*id);
  multiplayer::Client c = multiplayer::NewClient("http://" + addr).ForRoom("", who);
  auto room = c.CreateRoom(base::Context::Background(), "bench");
  if (!room) {
    std::fprintf(stderr, "room: %s\n", room.error().Message().c_str());
    stop();
    return 1;
  }
  c = c.ForRoom(room->ID);

  std::vector<double> up, again, down, floor;
  const std::string file = dir + "/file.bin", copy = dir + "/file.copy", dest = dir + "/bound/file.bin";
  for (int round = 0; round < kRounds; ++round) {
    if (!writeContent(file, round)) return 1;
    auto t0 = Clock::now();
    auto hash = c.UploadFile(base::Context::Background(), room->ID, file);
    auto t1 = Clock::now();
    if (!hash) {
      std::fprintf(stderr, "upload: %s\n", hash.error().Message().c_str());
      stop();
      return 1;
    }
    // Again, now that the room holds it: the hash pass and two small requests.
    auto h0 = Clock::now();
    if (!c.UploadFile(base::Context::Background(), room->ID, file)) return 1;
    auto h1 = Clock::now();
    (void)base::RemoveAll(dest);
    auto t2 = Clock::now();
    auto got = c.DownloadFile(base::Context::Background(), room->ID, *hash, dest);
    auto t3 = Clock::now();
    if (!got) {
      std::fprintf(stderr, "download: %s\n", got.error().Message().c_str());
      stop();
      return 1;
    }
    const std::string peer = "cp '" + file + "' '" + copy + "' && sha256sum '" + file + "' '" + copy + "' > /dev/null";
    auto t4 = Clock::now();
    if (std::system(peer.c_str()) != 0) return 1;
    auto t5 = Clock::now();
    (void)base::RemoveAll(copy);
    up.push_back(ms(t1 - t0));
    again.push_back(ms(h1 - h0));
    down.push_back(ms(t3 - t2));
    floor.push_back(ms(t5 - t4));
  }
  const double u = median(up), d = median(down), f = median(floor);
  std::printf("row | upload of 200 MiB, ms | %.0f |\n", u);
  std::printf("row | upload of 200 MiB the room holds (hash pass only), ms | %.0f |\n", median(again));
  std::printf("row | download of 200 MiB, ms | %.0f |\n", d);
  std::printf("row | cp + 2 sha256sum of 200 MiB, ms | %.0f |\n", f);
  std::printf("row | upload / floor (goal <= 2.00) | %.2f |\n", u / f);
  std::printf("row | download / floor (goal <= 2.00) | %.2f |\n", d / f);
  stop();
  return 0;
}
