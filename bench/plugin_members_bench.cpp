// Member reads of a plugin's active release beside `unzip -p`, in one run on one archive
// made at start, both sides interleaved in every round so they share the machine's
// moment: 200 reads of 64 KiB members from a 32 MiB stored archive (512 members, stored
// without compression) through Host::PluginReadMember, beside `unzip -p` of the same
// 200 members, one process each. Every member read finds the release's archive by its
// bytes, so each one hashes the whole 32 MiB archive under the host lock; unzip only
// seeks. The archive is read once before timing, so both sides find it cached. The last
// line is one row: label, zar's median, the peer's median, their ratio, the goal.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "../tests/support/zipwriter.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/pathutil.h"
#include "plugincontract/archive/archive.h"
#include "plugins/host/archives.h"
#include "plugins/host/host.h"
#include "plugins/host/paths.h"
#include "plugins/host/registry.h"

namespace {

using namespace zar;

constexpr int kMembers = 512;
constexpr size_t kMemberBytes = size_t{64} << 10;
constexpr int kReads = 200;
constexpr int kRounds = 3;

void must(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "setup failed: %s\n", what);
    abort();
  }
}

std::string memberName(int i) { return "browser/assets/chunk-" + std::to_string(i) + ".bin"; }

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  auto made = base::MakeTempDir("zar-plugin-members-bench-");
  must(made.has_value(), "temporary folder");
  const std::string root = *made;
  const std::string id = "bench.members";

  std::string filler(kMemberBytes, '\0');
  uint64_t x = 88172645463325252ull;
  testing::ZipWriter zip;
  const std::string manifest =
      "schema = \"zar.plugin/v1\"\nid = \"" + id + "\"\nname = \"Members\"\nversion = \"1.0.0\"\n";
  const std::string inventory = "{\"schema\":\"zar.plugin.inventory/v1\"}";
  zip.Add("zar-plugin.toml", manifest);
  zip.Add("META-INF/inventory.json", inventory);
  for (int i = 0; i < kMembers; i++) {
    for (char& c : filler) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    zip.Add(memberName(i), filler);
  }
  const std::string bytes = zip.Finish();
  const std::string content = plugincontract::InventoryContentDigest(inventory);
  const std::string archive = "sha256:" + base::Sha256Hex(bytes);
  const std::string path =
      base::Join(plugins::Dir(root), plugins::storedArchiveName(id, "1.0.0", content, archive, 16));
  must(base::MkdirAll(plugins::Dir(root)).has_value() && base::WriteFileAtomic(path, bytes).has_value(), "archive");

  plugins::RegistryFile reg = plugins::EmptyRegistry();
  plugins::RegistryPlugin entry;
  entry.ID = id;
  entry.ActiveContentDigest = content;
  plugins::RegistryRelease release;
  release.ContentDigest = content;
  release.Version = "1.0.0";
  release.ReleaseTrust = "unsigned";
  release.Transports.push_back({archive, "2026-12-17T09:00:00Z", false, {}});
  entry.Releases.push_back(release);
  reg.Plugins.push_back(entry);
  must(plugins::saveRegistry(root, reg).has_value(), "registry");
  auto host = plugins::Host::Load(root);
  must(host.has_value(), "load");
  must(system(("cat '" + path + "' > /dev/null").c_str()) == 0, "warm archive");

  // The same 200 members on both sides, spread over the archive.
  std::vector<std::string> names;
  for (int i = 0; i < kReads; i++) names.push_back(memberName((i * 7) % kMembers));
  auto zar_side = [&] {
    for (const std::string& n : names) {
      auto got = (*host)->PluginReadMember(id, content, n);
      must(got.has_value() && got->size() == kMemberBytes, "member read");
    }
  };
  auto peer_side = [&] {
    for (const std::string& n : names) {
      must(system(("unzip -p '" + path + "' '" + n + "' > /dev/null").c_str()) == 0, "unzip -p");
    }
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
  must(base::RemoveAll(root).has_value(), "cleanup");
  const double zar_ms = median(a), peer_ms = median(b);
  printf("archive: %zu bytes, %d members of %zu bytes; medians of %d rounds\n", bytes.size(), kMembers + 2,
         kMemberBytes, kRounds);
  printf("row | %d PluginReadMember of 64 KiB from a 32 MiB archive, vs unzip -p | %.1f ms | %.1f ms | %.2fx | - |\n",
         kReads, zar_ms, peer_ms, zar_ms / peer_ms);
  return 0;
}
