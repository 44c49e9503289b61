// Staging plus installing one package beside `unzip -t` plus `sha256sum` of the same
// archive, in the same run. The package is made at start: 4,096 ZIP members (manifest,
// inventory, icon, licence, one signature file and 4,091 data files of 16,000 bytes,
// just under the 64 MiB upload limit), signed by a key the project's trust store holds.
// Each iteration stages it into a fresh project folder (upload copy and hash, container
// scan, extraction, tree check with every member hashed, content digest, signature
// verification, report) and installs the stage (hash again, scan again, stored-archive
// commit, registry save, record rebuild), then runs the peers on the same file. Prints
// one row per side and the ratio (above 1: zar takes longer than its peer).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "../tests/support/zipwriter.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "plugincontract/archive/archive.h"
#include "plugins/host/host.h"
#include "plugins/lifecycle/install.h"
#include "plugins/lifecycle/stage_ops.h"
#include "plugins/trust/signatures.h"
#include "plugins/trust/trust_store.h"

namespace {

using namespace zar;
using namespace zar::plugins;

constexpr int kDataFiles = 4091;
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
key_ids = ["bench-key"]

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
  TrustStoreFile store;
  int members = 0;
  int64_t bytes = 0;

  Package() {
    if (sodium_init() < 0) abort();
    dir = *base::MakeTempDir("zar-lifecycle-bench-");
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
    uint32_t seed = 7;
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

    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    const std::string digest = plugincontract::InventoryContentDigest(inventory);
    const std::string message = *signatureMessage(digest);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    zip.Add("META-INF/signatures/bench-key.json",
            R"({"schema":"zar.plugin.signature/v1","algorithm":"Ed25519","keyId":"bench-key","contentDigest":")" +
                digest + R"(","signature":")" +
                base::Base64Encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig)) + "\"}");
    ++members;
    const std::string bytes_out = zip.Finish();
    bytes = int64_t(bytes_out.size());
    if (!base::WriteFileAtomic(archive, bytes_out)) abort();

    TrustKey key;
    key.KeyID = "bench-key";
    key.Algorithm = "Ed25519";
    key.PublicKey = base::Base64Encode(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
    key.DisplayName = "Bench";
    key.AllowedPluginIDs = {"bench.*"};
    key.CreatedAt = "2026-12-17T09:00:00Z";
    key.CreatedBy = "operator";
    store.Keys.push_back(key);
    // Both sides find the archive in the page cache.
    if (system(("cat '" + archive + "' > /dev/null").c_str()) != 0) abort();
  }
  ~Package() { (void)base::RemoveAll(dir); }
};

Package& package() {
  static Package p;
  return p;
}

// A reader of the archive file, as an upload body would be read.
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

// One stage and install in a new project; an error text, empty when both passed.
std::string stageAndInstall(const Package& p, const std::string& root) {
  if (!saveTrustStore(root, p.store)) return "trust store";
  auto host = Host::Load(root);
  if (!host) return host.error().Message();
  auto stage = PluginStage(host->get(), fileReader(p.archive));
  if (!stage) return stage.error().Message();
  if (stage->Report.ReleaseTrust != "signed-trusted") return "signature not trusted";
  auto rec = PluginInstall(host->get(), stage->Token, stage->ArchiveDigest, stage->ContentDigest);
  return rec ? "" : rec.error().Message();
}

void BM_StageAndInstallBesideUnzipAndSha256sum(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  Package& p = package();
  const std::string peer = "unzip -tqq '" + p.archive + "' && sha256sum '" + p.archive + "' > /dev/null";
  double zar_ms = 0, peer_ms = 0;
  int run = 0;
  for (auto _ : state) {
    const std::string root = base::Join(p.dir, "project-" + std::to_string(run++));
    auto t0 = Clock::now();
    const std::string err = stageAndInstall(p, root);
    auto t1 = Clock::now();
    const bool peer_ok = system(peer.c_str()) == 0;
    auto t2 = Clock::now();
    (void)base::RemoveAll(root);
    if (!err.empty() || !peer_ok) {
      state.SkipWithError(err.empty() ? "unzip -t or sha256sum failed" : err.c_str());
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
  printf("row | stage + install, %d members, %.1f MiB | %.0f ms | %.0f ms | %.2fx | - |\n", p.members,
         double(p.bytes) / (1 << 20), zar_ms / n, peer_ms / n, zar_ms / peer_ms);
}
BENCHMARK(BM_StageAndInstallBesideUnzipAndSha256sum)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
