// Listing a development link over a linked folder at the limits: 4,096 tracked files,
// the manifest, its module and 4,094 data files of 64 KiB (about 256 MiB).
//
// Cold: each iteration drops the project's cache entry and lists, so every file is
// hashed, then sha256sum hashes the same files; the counters give each side's
// milliseconds and ours over the peer's. Warm: the cache is left to age past the 500 ms
// reuse interval outside the timing, so each timed listing is a re-scan of an unchanged
// folder that reuses every digest (it reads metadata only), timed beside find printing
// every file's size and modification time (its time includes starting it). The files
// are read once before timing, so every side finds them cached.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include "beside_sha256sum.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "extensions/development.h"

namespace {

using namespace zar;

constexpr int kDataFiles = 4094;
constexpr size_t kFileBytes = 65536;

struct Linked {
  std::string dir, root, folder, list;
  int files = 0;
  int64_t bytes = 0;

  void add(std::string& names, const std::string& rel, std::string_view body) {
    const std::string full = base::Join(folder, rel);
    if (!base::MkdirAll(base::Dir(full)) || !base::WriteFileAtomic(full, body)) abort();
    names += full + '\0';
    bytes += int64_t(body.size());
    ++files;
  }

  Linked() {
    dir = *base::MakeTempDir("zar-development-bench-");
    root = base::Join(dir, "project");
    folder = base::Join(dir, "ext");
    list = base::Join(dir, "files.list");
    if (!base::MkdirAll(base::Join(root, ".zevarizov"))) abort();
    std::string names;  // NUL-separated, for xargs -0
    add(names, "manifest.json",
        R"({"schema":"zar.extension.manifest/v1","id":"bench","name":"Bench","version":"1.0.0","main":"main.js"})");
    add(names, "main.js", "export default {};\n");
    std::string body(kFileBytes, '\0');
    uint32_t seed = 11;
    for (int i = 0; i < kDataFiles; ++i) {
      for (char& c : body) {
        seed = seed * 1103515245 + 12345;
        c = static_cast<char>(seed >> 16);
      }
      add(names, "assets/a" + std::to_string(i % 64) + "/part-" + std::to_string(i) + ".bin", body);
    }
    zar::bench::WriteListAndWarm(list, names);
    if (!extensions::LinkDevelopment(root, folder)) abort();
  }
  ~Linked() { (void)base::RemoveAll(dir); }

  std::string listing() const {
    auto recs = extensions::DevelopmentRecords(root, {});
    if (!recs) return recs.error().Message();
    if (recs->size() != 1 || !(*recs)[0].Development || !(*recs)[0].Development->Error.empty()) {
      return "the link is not listed cleanly";
    }
    return "";
  }
};

Linked& linked() {
  static Linked l;
  return l;
}

void BM_DevelopmentColdListingBesideSha256sum(benchmark::State& state) {
  Linked& l = linked();
  zar::bench::BesideSha256sum(state, l.list, [&]() -> std::string {
    extensions::invalidateDevelopment(l.root);
    return l.listing();
  });
  state.counters["files"] = l.files;
  state.counters["tree_MiB"] = double(l.bytes) / (1 << 20);
}
BENCHMARK(BM_DevelopmentColdListingBesideSha256sum)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_DevelopmentWarmRescanBesideFind(benchmark::State& state) {
  Linked& l = linked();
  if (std::string err = l.listing(); !err.empty()) state.SkipWithError(err.c_str());
  // The same metadata walk by find: every entry's type, size and modification time.
  const std::string find = "find '" + l.folder + "' -type f -printf '%s %T@\\n' > /dev/null";
  zar::bench::BesideCommand(
      state, "find", find, [&] { return l.listing(); },
      [] { std::this_thread::sleep_for(extensions::kDevelopmentRescan); });
  state.counters["files"] = l.files;
}
BENCHMARK(BM_DevelopmentWarmRescanBesideFind)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
