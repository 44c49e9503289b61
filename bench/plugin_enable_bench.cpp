// One enable of an installed, approved release beside `unzip -t` plus `sha256sum` of
// the same archive, in the same run. The package is made at start: 4,096 ZIP members
// (manifest, inventory, icon, licence and 4,092 data files of 16,000 bytes, just under
// the 64 MiB upload limit). Each iteration stages, installs and approves it in a fresh
// project (not timed), then times the enable alone: the registry reload and checks,
// the manifest read, the re-verification of the whole stored archive (container scan,
// extraction, tree check with every member hashed, content digest), the registry save
// and the record rebuild; the release has no guest module, so no worker is spawned.
// Then it runs the peers on the stored archive. Prints the row and the ratio (above 1:
// zar takes longer than its peer).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "../tests/support/zipwriter.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "plugins/host/host.h"
#include "plugins/host/paths.h"
#include "plugins/lifecycle/enable.h"
#include "plugins/lifecycle/install.h"
#include "plugins/lifecycle/stage_ops.h"

namespace {

using namespace zar;
using namespace zar::plugins;

constexpr int kDataFiles = 4092;
constexpr size_t kDataBytes = 16000;

constexpr std::string_view kManifest = R"(schema = "zar.plugin/v1"
id = "bench.package"
name = "Bench"
version = "1.0.0"
icon = "icon.svg"
tagline = "A package"
description = "A package."

[publisher]
name = "Bench"

[license]
expression = "MIT"
files = ["LICENSE"]

[compatibility]
zar = ">=1.0"
)";

constexpr std::string_view kIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M2 2h20v20H2z"/></svg>)";

struct Package {
  std::string dir, archive;
  int members = 0;
  int64_t bytes = 0;

  Package() {
    dir = *base::MakeTempDir("zar-enable-bench-");
    archive = base::Join(dir, "package.vizediraz");
    testing::ZipWriter zip;
    std::string inventory = R"({"schema":"zar.plugin.inventory/v1","members":[)";
    auto add = [&](const std::string& path, std::string_view body) {
      inventory += std::string(members ? "," : "") + R"({"path":")" + path + R"(","bytes":)" +
                   std::to_string(body.size()) + R"(,"sha256":")" + base::Sha256Hex(body) + "\"}";
      zip.Add(path, std::string(body));
      ++members;
    };
    add("zar-plugin.toml", kManifest);
    add("icon.svg", kIcon);
    add("LICENSE", "MIT License\n");
    std::string body(kDataBytes, '\0');
    uint32_t seed = 11;
    for (int i = 0; i < kDataFiles; ++i) {
      for (char& c : body) {
        seed = seed * 1103515245 + 12345;
        c = static_cast<char>(seed >> 16);
      }
      add("data/d" + std::to_string(i % 64) + "/part-" + std::to_string(i) + ".bin", body);
    }
    inventory += "]}";
    zip.Add("META-INF/inventory.json", inventory);
    ++members;
    const std::string out = zip.Finish();
    bytes = int64_t(out.size());
    if (!base::WriteFileAtomic(archive, out)) abort();
  }
  ~Package() { (void)base::RemoveAll(dir); }
};

Package& package() {
  static Package p;
  return p;
}

StageReader fileReader(const std::string& path) {
  auto fd = std::shared_ptr<int>(new int(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), [](int* f) {
    if (*f >= 0) ::close(*f);
    delete f;
  });
  return [fd, path](char* buf, size_t n) -> Result<size_t> {
    ssize_t got = ::read(*fd, buf, n);
    if (got < 0) return Fail(base::OsErr("read", path, errno));
    return static_cast<size_t>(got);
  };
}

struct Installed {
  std::shared_ptr<Host> host;
  std::string digest, stored, err;
};

// A new project holding the package installed and approved.
Installed installApproved(const Package& p, const std::string& root) {
  Installed out;
  auto host = Host::Load(root);
  if (!host) return {.err = host.error().Message()};
  out.host = *host;
  auto stage = PluginStage(out.host.get(), fileReader(p.archive));
  if (!stage) return {.err = stage.error().Message()};
  auto rec = PluginInstall(out.host.get(), stage->Token, stage->ArchiveDigest, stage->ContentDigest);
  if (!rec) return {.err = rec.error().Message()};
  auto approved = PluginApprove(out.host.get(), "bench.package", stage->ContentDigest, "", "");
  if (!approved) return {.err = approved.error().Message()};
  out.digest = stage->ContentDigest;
  auto names = base::ReadDirNames(Dir(root));
  if (!names || names->size() != 1) return {.err = "stored archive not found"};
  out.stored = base::Join(Dir(root), names->front());
  // Both sides find the stored archive in the page cache.
  if (system(("cat '" + out.stored + "' > /dev/null").c_str()) != 0) return {.err = "cat"};
  return out;
}

void BM_EnableBesideUnzipAndSha256sum(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  Package& p = package();
  double zar_ms = 0, peer_ms = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = base::Join(p.dir, "project-" + std::to_string(run++));
    Installed in = installApproved(p, root);
    if (!in.err.empty()) {
      state.SkipWithError(in.err.c_str());
      return;
    }
    const std::string peer = "unzip -tqq '" + in.stored + "' && sha256sum '" + in.stored + "' > /dev/null";
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto rec = PluginEnable(in.host.get(), "bench.package", in.digest, "", false);
    auto t1 = Clock::now();
    const bool peer_ok = system(peer.c_str()) == 0;
    auto t2 = Clock::now();
    state.PauseTiming();
    in.host.reset();
    (void)base::RemoveAll(root);
    state.ResumeTiming();
    if (!rec || !peer_ok) {
      state.SkipWithError(rec ? "unzip -t or sha256sum failed" : rec.error().Message().c_str());
      return;
    }
    zar_ms += ms(t1 - t0);
    peer_ms += ms(t2 - t1);
  }
  const double n = double(state.iterations());
  state.counters["zar_ms"] = zar_ms / n;
  state.counters["peer_ms"] = peer_ms / n;
  state.counters["members"] = p.members;
  state.counters["archive_MiB"] = double(p.bytes) / (1 << 20);
  printf("row | enable, %d members, %.1f MiB | %.0f ms | %.0f ms | %.2fx | - |\n", p.members,
         double(p.bytes) / (1 << 20), zar_ms / n, peer_ms / n, zar_ms / peer_ms);
}
BENCHMARK(BM_EnableBesideUnzipAndSha256sum)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
