// Materialising a package runtime beside `unzip` of the same members, in one run on one
// archive made at start, both sides interleaved in every round so they share the
// machine's moment: a runtime root of 2,000 members of 25 KiB (about 50 MiB, stored
// without compression) extracted into a fresh cache folder through
// MaterializePackageRuntime (each member streamed, hashed and held against the
// inventory, the parent folder's links resolved once, then the marker and the revision,
// which reads every extracted file again), beside `unzip -q -o archive 'web/app/*' -d`
// into a fresh folder. Then a materialisation whose marker is already right, which must
// extract nothing. The last line is one row: label, zar's median, the peer's median,
// their ratio, the goal.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "../tests/support/zipwriter.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/pathutil.h"
#include "plugins/contrib/package_runtimes.h"
#include "measure.h"

namespace {

using namespace zar;
using bench::median;
using bench::must;
using bench::msSince;
using bench::timed;

constexpr int kMembers = 2000;
constexpr size_t kMemberBytes = size_t{25} << 10;
constexpr int kRounds = 3;

}  // namespace

int main() {
  auto made = base::MakeTempDir("zar-package-runtime-bench-");
  must(made.has_value(), "temporary folder");
  const std::string dir = *made;

  std::string filler(kMemberBytes, '\0');
  uint64_t x = 88172645463325252ull;
  testing::ZipWriter zip;
  std::string inventory = "{\"schema\":\"zar.plugin.inventory/v1\",\"members\":[";
  std::vector<std::pair<std::string, std::string>> members;
  for (int i = 0; i < kMembers; i++) {
    for (char& c : filler) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    std::string name = "web/app/" + (i % 10 == 0 ? std::string() : "assets/d" + std::to_string(i % 40) + "/") +
                       "f" + std::to_string(i) + ".bin";
    inventory += std::string(i ? "," : "") + "{\"path\":\"" + name + "\",\"bytes\":" + std::to_string(kMemberBytes) +
                 ",\"sha256\":\"" + base::Sha256Hex(filler) + "\"}";
    members.emplace_back(std::move(name), filler);
  }
  inventory += "]}";
  zip.Add("zar-plugin.toml", "schema = \"zar.plugin/v1\"\n");
  zip.Add("META-INF/inventory.json", inventory);
  for (const auto& [name, bytes] : members) zip.Add(name, bytes);
  const std::string bytes = zip.Finish();
  const std::string archive = base::Join(dir, "runtime.vizediraz");
  must(base::WriteFileAtomic(archive, bytes).has_value(), "archive");
  const std::string digest = "sha256:" + base::Sha256Hex(inventory);
  must(system(("cat '" + archive + "' > /dev/null").c_str()) == 0, "warm archive");

  int round = 0;
  std::string last_root;
  auto zar_side = [&] {
    last_root = base::Join(dir, "project" + std::to_string(round++));
    auto st = plugins::contrib::MaterializePackageRuntime(last_root, archive, digest, "web/app");
    must(st.has_value(), "materialise");
  };
  auto peer_side = [&] {
    const std::string out = base::Join(dir, "unzip" + std::to_string(round++));
    must(system(("unzip -q -o '" + archive + "' 'web/app/*' -d '" + out + "'").c_str()) == 0, "unzip");
  };
  zar_side();
  peer_side();
  std::vector<double> a, b;
  for (int i = 0; i < kRounds; i++) {
    auto t0 = std::chrono::steady_clock::now();
    zar_side();
    a.push_back(msSince(t0));
    t0 = std::chrono::steady_clock::now();
    peer_side();
    b.push_back(msSince(t0));
  }
  // A folder already materialised: the marker test alone, nothing extracted again.
  const std::string cache = plugins::contrib::PackageRuntimeCacheDir(last_root, digest);
  const std::string probe = base::Join(cache, "f0.bin");
  const int64_t before = base::Stat(probe)->mtime_ns;
  std::vector<double> hits;
  for (int i = 0; i < 100; i++) {
    auto t0 = std::chrono::steady_clock::now();
    must(plugins::contrib::MaterializePackageRuntime(last_root, archive, digest, "web/app").has_value(), "hit");
    hits.push_back(msSince(t0));
  }
  must(base::Stat(probe)->mtime_ns == before, "a cache hit extracted nothing");
  must(plugins::contrib::ReadPackageRuntimeRevisionFile(cache).size() == 64, "revision written");
  must(base::RemoveAll(dir).has_value(), "cleanup");

  const double zar_ms = median(a), peer_ms = median(b);
  printf("archive: %zu bytes, %d runtime members of %zu bytes; medians of %d rounds\n", bytes.size(), kMembers,
         kMemberBytes, kRounds);
  printf("cache hit (marker already right): median %.3f ms over 100 calls, no file written\n", median(hits));
  printf("row | materialise 2,000 members (50 MiB) with inventory check and revision, vs unzip | %.1f ms | %.1f ms | "
         "%.2fx | - |\n",
         zar_ms, peer_ms, zar_ms / peer_ms);
  return 0;
}
