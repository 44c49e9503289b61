// The package tree check beside `sha256sum` of the same files, on one extracted tree
// made at start: 4,096 inventory members (the manifest, the icon, the licence and 4,093
// data files of 16 KiB, about 64 MiB). Each iteration runs the whole check, member
// hashes included, then hashes every file with sha256sum, so both sides share the
// machine's moment. The counters give each side's milliseconds and ours over the peer's
// (the check costs about one hashing of the tree plus the walk and the schema passes).
// The files are read once before timing, so every side finds them cached.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "beside_sha256sum.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/pathutil.h"
#include "plugincontract/schema/registry.h"
#include "plugincontract/tree/tree.h"


namespace {

using namespace zar;

constexpr int kTreeDataFiles = 4093;
constexpr size_t kTreeFileBytes = 16384;

constexpr std::string_view kTreeManifest = R"(schema = "zar.plugin/v1"
id = "bench.tree"
name = "Tree"
version = "1.0.0"
icon = "icon.svg"
tagline = "A tree"
description = "A tree."

[publisher]
name = "Bench"

[license]
expression = "MIT"
files = ["LICENSE"]

[compatibility]
zar = ">=1.0"
)";

constexpr std::string_view kTreeIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M2 2h20v20H2z"/></svg>)";

struct Tree {
  std::string dir, tree, list, root;
  int64_t bytes = 0;
  int members = 0;

  void add(std::string& inventory, std::string& names, const std::string& path, std::string_view body) {
    const std::string full = base::Join(tree, path);
    if (!base::MkdirAll(base::Dir(full)) || !base::WriteFileAtomic(full, body)) abort();
    inventory += std::string(members ? "," : "") + R"({"path":")" + path + R"(","bytes":)" +
                 std::to_string(body.size()) + R"(,"sha256":")" + base::Sha256Hex(body) + "\"}";
    names += full + '\0';
    bytes += int64_t(body.size());
    ++members;
  }

  Tree() {
    dir = *base::MakeTempDir("zar-package-tree-bench-");
    tree = base::Join(dir, "tree");
    list = base::Join(dir, "files.list");
    root = *plugincontract::schema::SourceRoot();
    std::string inventory = R"({"schema":"zar.plugin.inventory/v1","members":[)";
    std::string names;  // NUL-separated, for xargs -0
    add(inventory, names, "zar-plugin.toml", kTreeManifest);
    add(inventory, names, "icon.svg", kTreeIcon);
    add(inventory, names, "LICENSE", "MIT License\n");
    std::string body(kTreeFileBytes, '\0');
    uint32_t seed = 7;
    for (int i = 0; i < kTreeDataFiles; ++i) {
      for (char& c : body) {
        seed = seed * 1103515245 + 12345;
        c = static_cast<char>(seed >> 16);
      }
      add(inventory, names, "data/d" + std::to_string(i % 64) + "/part-" + std::to_string(i) + ".bin", body);
    }
    inventory += "]}";
    const std::string inv_path = base::Join(tree, "META-INF/inventory.json");
    if (!base::MkdirAll(base::Dir(inv_path)) || !base::WriteFileAtomic(inv_path, inventory)) abort();
    names += inv_path + '\0';
    zar::bench::WriteListAndWarm(list, names);
  }
  ~Tree() { (void)base::RemoveAll(dir); }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_PackageTreeBesideSha256sum(benchmark::State& state) {
  Tree& t = tree();
  zar::bench::BesideSha256sum(state, t.list, [&]() -> std::string {
    Status st = plugincontract::tree::ValidatePackageTree(t.root, t.tree);
    return st ? "" : st.error().Message();
  });
  state.counters["members"] = t.members;
  state.counters["tree_MiB"] = double(t.bytes) / (1 << 20);
}
BENCHMARK(BM_PackageTreeBesideSha256sum)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
