// The static player file check beside `sha256sum` of the same asset files, on one
// extracted package tree made at start: 2,000 assets of 25 KiB (about 50 MiB), spread
// over four players of 500 assets each, since a player manifest lists at most 512. Each
// iteration checks the four players and then hashes the 2,000 files with sha256sum, so
// both sides share the machine's moment. The counters give each side's milliseconds and
// ours over the peer's (near 1, or below it since the peer's time includes starting
// xargs and sha256sum: the check costs about one hashing of the assets). The files are
// read once before timing, so every side finds them cached.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "beside_sha256sum.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/pathutil.h"
#include "plugincontract/manifest/manifest.h"
#include "plugincontract/manifest/static_player.h"
#include "plugincontract/schema/documents.h"


namespace {

using namespace zar;

constexpr int kPlayers = 4;
constexpr int kAssetsPerPlayer = 500;
constexpr size_t kAssetBytes = 26214;  // 2,000 of them come to about 50 MiB

struct Player {
  plugincontract::schema::Document manifest, inventory;
};

struct Tree {
  std::string dir, tree, list;
  std::vector<Player> players;
  int64_t asset_bytes = 0;

  Tree() {
    dir = *base::MakeTempDir("zar-static-player-bench-");
    tree = base::Join(dir, "tree");
    list = base::Join(dir, "assets.list");
    std::string names;  // NUL-separated, for xargs -0
    std::string body(kAssetBytes, '\0');
    uint32_t seed = 11;
    for (int p = 0; p < kPlayers; ++p) {
      const std::string root = "player-" + std::to_string(p) + "/";
      const std::string manifest_path = root + "static-player.manifest.json";
      std::string inventory = R"({"schema":"zar.plugin.inventory/v1","members":[)";
      std::string assets;
      for (int i = 0; i < kAssetsPerPlayer; ++i) {
        for (char& c : body) {
          seed = seed * 1103515245 + 12345;
          c = static_cast<char>(seed >> 16);
        }
        const std::string path = root + "assets/part-" + std::to_string(i) + ".bin";
        const std::string digest = base::Sha256Hex(body);
        if (!base::MkdirAll(base::Join(tree, root + "assets")) || !base::WriteFileAtomic(base::Join(tree, path), body))
          abort();
        inventory += R"({"path":")" + path + R"(","sha256":")" + digest + "\"},";
        assets += std::string(i ? "," : "") + R"({"path":")" + path + R"(","sha256":"sha256:)" + digest + "\"}";
        names += base::Join(tree, path) + '\0';
        asset_bytes += int64_t(body.size());
      }
      const std::string first = root + "assets/part-0.bin";
      const std::string player = R"({"schema":"zar.plugin.static-player.manifest/v1","id":"bench-player","version":"1",)"
                                 R"("entry":{"html":")" + first + R"(","script":")" + first + R"("},)"
                                 R"("embed_api":{"global":"P","mount":"mount","destroy":"destroy"},)"
                                 R"("extensions":[".bin"],"assets":[)" + assets + "]}";
      if (!base::WriteFileAtomic(base::Join(tree, manifest_path), player)) abort();
      inventory += R"({"path":")" + manifest_path + R"(","sha256":")" + base::Sha256Hex(player) + "\"}]}";
      const std::string toml = "schema = \"zar.plugin/v1\"\nid = \"bench.player\"\nname = \"P\"\nversion = \"1.0.0\"\n"
                               "icon = \"icon.svg\"\n\n[[contributions.executable]]\nid = \"runner\"\n"
                               "runtime_profile = \"package-runtime\"\nruntime_root = \"runtime/\"\n\n"
                               "[static_player]\nenabled = true\nroot = \"" + root + "\"\nmanifest = \"" +
                               manifest_path + "\"\n";
      auto m = plugincontract::manifest::DecodeManifestTOML(toml);
      auto inv = plugincontract::schema::DecodeJSONDocument(inventory);
      if (!m || !inv) abort();
      players.push_back({std::move(*m), std::move(*inv)});
    }
    zar::bench::WriteListAndWarm(list, names);
  }
  ~Tree() { (void)base::RemoveAll(dir); }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_StaticPlayerFilesBesideSha256sum(benchmark::State& state) {
  Tree& t = tree();
  zar::bench::BesideSha256sum(state, t.list, [&]() -> std::string {
    for (const Player& p : t.players) {
      Status st = plugincontract::manifest::ValidateStaticPlayerPackageFiles("", t.tree, p.manifest, p.inventory);
      if (!st) return st.error().Message();
    }
    return "";
  });
  state.counters["assets"] = kPlayers * kAssetsPerPlayer;
  state.counters["asset_MiB"] = double(t.asset_bytes) / (1 << 20);
}
BENCHMARK(BM_StaticPlayerFilesBesideSha256sum)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
