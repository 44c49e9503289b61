// The plugin host's start beside plain reads of the same bytes, in one run on one tree
// made at start, both sides interleaved in every round so they share the machine's
// moment:
// - Host::Load of a registry of 256 plugins with 32 releases each (about 3.6 MB, every
//   load schema-checked and decoded) beside a plain JSON parse of the same file
//   (base/json, no schema);
// - rebuilding the records over 64 stored archives of 1 MiB, each installed (found by
//   its stored name, its manifest read) and each hashed again by the archive listing,
//   beside `sha256sum` of the 64 archives.
// Files are read once before timing, so every side finds them cached. The last lines are
// one row per figure: label, zar's median, the peer's median, their ratio, the goal.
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
#include "base/json.h"
#include "base/pathutil.h"
#include "plugincontract/archive/archive.h"
#include "plugins/host/archives.h"
#include "plugins/host/host.h"
#include "plugins/host/paths.h"
#include "plugins/host/registry.h"

namespace {

using namespace zar;
using plugins::RegistryFile;
using plugins::RegistryPlugin;
using plugins::RegistryRelease;

constexpr int kPlugins = 256;
constexpr int kReleases = 32;
constexpr int kArchives = 64;
constexpr size_t kArchiveBytes = size_t{1} << 20;
constexpr int kRounds = 7;

void must(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "setup failed: %s\n", what);
    abort();
  }
}

std::string hexDigest(uint64_t n) {
  return "sha256:" + base::Sha256Hex(std::to_string(n));
}

RegistryRelease release(std::string content, std::string archive, std::string version) {
  RegistryRelease r;
  r.ContentDigest = std::move(content);
  r.Version = std::move(version);
  r.ReleaseTrust = "signed-trusted";
  plugins::RegistryTransport t;
  t.ArchiveDigest = std::move(archive);
  t.InstalledAt = "2026-12-17T09:00:00Z";
  t.Signatures.push_back({"bench-key", "signed-trusted"});
  r.Transports.push_back(std::move(t));
  return r;
}

// The big registry: no archive is stored, so each record's manifest read stops at the
// missing folder and the load measures the registry itself.
void writeBigRegistry(const std::string& root) {
  RegistryFile reg = plugins::EmptyRegistry();
  reg.ETag = "W/\"1\"";
  for (int p = 0; p < kPlugins; p++) {
    RegistryPlugin e;
    e.ID = "bench.plugin-" + std::to_string(p);
    e.DurableState = "enabled";
    e.Enabled = true;
    for (int r = 0; r < kReleases; r++) {
      e.Releases.push_back(release(hexDigest(p * 1000 + r), hexDigest(p * 1000 + r + 500),
                                   "1." + std::to_string(r) + ".0"));
    }
    e.ActiveContentDigest = e.Releases.back().ContentDigest;
    e.Approval = plugins::RegistryApproval{e.ActiveContentDigest, "2026-12-17T09:00:00Z", "operator", ""};
    for (int h = 0; h < 8; h++) e.UpdateHistory.push_back({"enabled", "2026-12-17T09:00:00Z", "operator", "", "", "", ""});
    reg.Plugins.push_back(std::move(e));
  }
  must(plugins::saveRegistry(root, reg).has_value(), "save big registry");
}

// 64 installed packages of 1 MiB under their stored names; names lists them for sha256sum.
void writeArchives(const std::string& root, std::string& names) {
  RegistryFile reg = plugins::EmptyRegistry();
  std::string filler(kArchiveBytes, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : filler) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  for (int i = 0; i < kArchives; i++) {
    const std::string id = "bench.archive-" + std::to_string(i);
    const std::string manifest = "schema = \"zar.plugin/v1\"\nid = \"" + id +
                                 "\"\nname = \"Archive\"\nversion = \"1.0.0\"\ntagline = \"t\"\n[publisher]\nname = \"B\"\n";
    filler[0] = static_cast<char>(i);
    const std::string inventory = "{\"schema\":\"zar.plugin.inventory/v1\",\"n\":" + std::to_string(i) + "}";
    testing::ZipWriter zip;
    zip.Add("zar-plugin.toml", manifest);
    zip.Add("META-INF/inventory.json", inventory);
    zip.Add("data.bin", filler);
    const std::string bytes = zip.Finish();
    const std::string content = plugincontract::InventoryContentDigest(inventory);
    const std::string archive = "sha256:" + base::Sha256Hex(bytes);
    const std::string path =
        base::Join(plugins::Dir(root), plugins::storedArchiveName(id, "1.0.0", content, archive, 16));
    must(base::MkdirAll(plugins::Dir(root)).has_value() && base::WriteFileAtomic(path, bytes).has_value(), "archive");
    names += path + '\0';
    RegistryPlugin e;
    e.ID = id;
    e.Releases.push_back(release(content, archive, "1.0.0"));
    reg.Plugins.push_back(std::move(e));
  }
  must(plugins::saveRegistry(root, reg).has_value(), "save archive registry");
}

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figure {
  std::string label;
  double zar_ms, peer_ms;
};

// Runs both sides kRounds times, alternating, and keeps each side's median.
Figure beside(std::string label, const std::function<void()>& zar, const std::function<void()>& peer) {
  zar();
  peer();
  std::vector<double> a, b;
  for (int i = 0; i < kRounds; i++) {
    auto t0 = std::chrono::steady_clock::now();
    zar();
    a.push_back(msSince(t0));
    t0 = std::chrono::steady_clock::now();
    peer();
    b.push_back(msSince(t0));
  }
  return {std::move(label), median(a), median(b)};
}

}  // namespace

int main() {
  auto made = base::MakeTempDir("zar-plugin-host-bench-");
  must(made.has_value(), "temporary folder");
  const std::string big = base::Join(*made, "big");
  const std::string stored = base::Join(*made, "stored");
  writeBigRegistry(big);
  std::string names;
  writeArchives(stored, names);
  const std::string list = base::Join(*made, "archives.list");
  must(base::WriteFileAtomic(list, names).has_value(), "list");
  must(system(("xargs -0 -a '" + list + "' cat > /dev/null").c_str()) == 0, "warm archives");

  const std::string registry_path = plugins::RegistryPath(big);
  auto big_size = base::Stat(registry_path);
  std::vector<Figure> figures;
  figures.push_back(beside(
      "Host::Load, 256 plugins x 32 releases, vs JSON parse",
      [&] { must(plugins::Host::Load(big).has_value(), "load"); },
      [&] {
        auto text = base::ReadFileLimited(registry_path, size_t{64} << 20);
        must(text.has_value() && json::Parse(*text).has_value(), "parse");
      }));

  auto host = plugins::Host::Load(stored);
  must(host.has_value(), "load stored");
  figures.push_back(beside(
      "records over 64 stored archives of 1 MiB, vs sha256sum",
      [&] {
        std::lock_guard lock((*host)->Mutex());
        must((*host)->reloadRecords().has_value(), "records");
      },
      [&] { must(system(("xargs -0 -a '" + list + "' sha256sum > /dev/null").c_str()) == 0, "sha256sum"); }));
  must((*host)->PluginList().size() == kArchives, "every archive is installed");
  must(base::RemoveAll(*made).has_value(), "cleanup");

  printf("registry file: %lld bytes; medians of %d rounds\n", static_cast<long long>(big_size ? big_size->size : 0),
         kRounds);
  for (const Figure& f : figures) {
    printf("row | %s | %.1f ms | %.1f ms | %.2fx | - |\n", f.label.c_str(), f.zar_ms, f.peer_ms, f.zar_ms / f.peer_ms);
  }
  return 0;
}
