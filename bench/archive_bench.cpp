// The container scan of a package archive plus its content digest (central directory,
// then the inventory member read and hashed) beside `unzip -l` (the same directory
// listed by the usual tool) and `sha256sum` of the whole file, on one 64 MiB package
// of 4,096 members made at start. Each iteration runs all three, interleaved; the
// counters give each side's milliseconds and the peers' time over ours (above 1: ours
// is faster). The file is read once before timing, so every side finds it cached.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "../tests/support/zipwriter.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/pathutil.h"
#include "plugincontract/archive/archive.h"

using Clock = std::chrono::steady_clock;

namespace {

using namespace zar;

constexpr int kMembers = 4096;          // the inventory and 4,095 payload members
constexpr size_t kMemberBytes = 16200;  // so the file comes to about 64 MiB, under the limits

struct Package {
  std::string dir, path;
  Package() {
    dir = *base::MakeTempDir("zar-archive-bench-");
    path = base::Join(dir, "bench.vizediraz");
    testing::ZipWriter w;
    std::string inventory = "{\"schema\":\"zar.plugin.inventory/v1\",\"members\":[";
    std::string body(kMemberBytes, '\0');
    uint32_t seed = 7;
    for (int i = 1; i < kMembers; ++i) {
      for (char& c : body) {
        seed = seed * 1103515245 + 12345;
        c = static_cast<char>(seed >> 16);
      }
      const std::string name = "assets/part-" + std::to_string(i) + ".bin";
      if (i > 1) inventory += ',';
      inventory += "{\"path\":\"" + name + "\",\"bytes\":" + std::to_string(body.size()) + ",\"sha256\":\"" +
                   base::Sha256Hex(body) + "\"}";
      w.Add(name, body);
    }
    inventory += "]}";
    w.Add({.name = std::string(plugincontract::kInventoryMember), .data = inventory, .method = 8});
    if (!base::WriteFileAtomic(path, w.Finish())) abort();
    if (system(("cat '" + path + "' > /dev/null").c_str()) != 0) abort();
  }
  ~Package() { (void)base::RemoveAll(dir); }
};

Package& package() {
  static Package p;
  return p;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_ScanAndDigestBesideUnzipAndSha256sum(benchmark::State& state) {
  Package& p = package();
  const std::string unzip = "unzip -l '" + p.path + "' > /dev/null";
  const std::string sha = "sha256sum '" + p.path + "' > /dev/null";
  double zar_ms = 0, unzip_ms = 0, sha_ms = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto issues = plugincontract::ScanPackageZIP(p.path);
    if (!issues || !issues->empty()) state.SkipWithError("scan failed or found issues");
    auto inventory = plugincontract::ReadPackageMember(p.path, plugincontract::kInventoryMember);
    if (!inventory) state.SkipWithError(inventory.error().Message().c_str());
    std::string digest = plugincontract::InventoryContentDigest(inventory ? *inventory : "");
    benchmark::DoNotOptimize(digest);
    auto t1 = Clock::now();
    if (system(unzip.c_str()) != 0) state.SkipWithError("unzip -l failed");
    auto t2 = Clock::now();
    if (system(sha.c_str()) != 0) state.SkipWithError("sha256sum failed");
    auto t3 = Clock::now();
    zar_ms += ms(t1 - t0);
    unzip_ms += ms(t2 - t1);
    sha_ms += ms(t3 - t2);
  }
  const double n = double(state.iterations());
  state.counters["zar_ms"] = zar_ms / n;
  state.counters["unzip_l_ms"] = unzip_ms / n;
  state.counters["sha256sum_ms"] = sha_ms / n;
  state.counters["unzip_l/zar"] = unzip_ms / zar_ms;
  state.counters["(unzip_l+sha256sum)/zar"] = (unzip_ms + sha_ms) / zar_ms;
  if (auto info = base::Lstat(p.path)) state.counters["file_MiB"] = double(info->size) / (1 << 20);
}
BENCHMARK(BM_ScanAndDigestBesideUnzipAndSha256sum)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
