// Extension packages and the included set beside the usual tools, interleaved in each
// iteration on the same files, made at start and read once before timing:
// - staging and inspecting a 32 MiB package of 2,048 members (StagePackage: the upload
//   written and hashed, the central directory and manifest checked) beside `sha256sum`
//   plus `unzip -t` of the same file;
// - unpacking it (extractArchive) beside `unzip -q -d`;
// - the start of an included set of 16 extensions of 8 MiB each (LoadIncludedCatalog:
//   every file hashed once) beside `sha256sum` of the same files.
// Counters give each side's milliseconds and ours over the peer's (below 1: ours is faster).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "../tests/support/zipwriter.h"
#include "beside_sha256sum.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "extensions/bundled.h"
#include "extensions/package.h"
#include "net/http.h"

using Clock = std::chrono::steady_clock;

namespace {

using namespace zar;

constexpr int kMembers = 2048;          // manifest, main module and 2,046 payload members
constexpr size_t kMemberBytes = 16000;  // so the file comes to about 31.5 MiB, under the limit
constexpr int kIncluded = 16;
constexpr int kFilesPerExtension = 8;
constexpr size_t kIncludedFileBytes = 1 << 20;  // 8 MiB per extension

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string noise(size_t n, uint32_t& seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 16);
  }
  return s;
}

void runOrAbort(const std::string& cmd) {
  if (system(cmd.c_str()) != 0) abort();
}

struct Fixture {
  std::string dir, package, set, list;
  Fixture() {
    dir = *base::MakeTempDir("zar-extension-bench-");
    package = base::Join(dir, "bench.zyrextension");
    testing::ZipWriter w;
    w.Add({.name = "manifest.json",
           .data = R"({"schema":"zar.extension.manifest/v1","id":"bench","name":"Bench","version":"1","main":"main.js"})"});
    w.Add({.name = "main.js", .data = "export default 1;\n", .method = 8});
    uint32_t seed = 7;
    for (int i = 2; i < kMembers; ++i) {
      // Every other member deflated, so unpacking inflates as well as copies.
      w.Add({.name = "assets/part-" + std::to_string(i) + ".bin",
             .data = noise(kMemberBytes, seed),
             .method = static_cast<uint16_t>(i % 2 == 0 ? 0 : 8)});
    }
    if (!base::WriteFileAtomic(package, w.Finish())) abort();
    runOrAbort("cat '" + package + "' > /dev/null");

    set = base::Join(dir, "extensions");
    std::string names, entries;
    for (int e = 0; e < kIncluded; ++e) {
      const std::string id = "ext" + std::to_string(e);
      const std::string top = base::Join(set, id);
      if (!base::MkdirAll(top)) abort();
      if (!base::WriteFileAtomic(base::Join(top, "manifest.json"),
                                 R"({"schema":"zar.extension.manifest/v1","id":")" + id +
                                     R"(","name":"N","version":"1","main":"main.js"})")) {
        abort();
      }
      for (int f = 0; f < kFilesPerExtension; ++f) {
        const std::string file = base::Join(top, f == 0 ? "main.js" : "part-" + std::to_string(f) + ".bin");
        if (!base::WriteFileAtomic(file, noise(kIncludedFileBytes, seed))) abort();
        names += file;
        names.push_back('\0');
      }
      auto digest = extensions::bundledDigest(set, id);
      if (!digest) abort();
      if (e > 0) entries += ',';
      entries += R"({"id":")" + id + R"(","version":"1","content_digest":"sha256:)" + *digest + R"("})";
    }
    if (!base::WriteFileAtomic(base::Join(set, "set.json"),
                               R"({"schema":"zar.included-extension-set/v1","extensions":[)" + entries + "]}")) {
      abort();
    }
    list = base::Join(dir, "files.list");
    bench::WriteListAndWarm(list, names);
  }
  ~Fixture() { (void)base::RemoveAll(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The upload as the HTTP layer hands it over: a body read front to back.
class FileUpload : public net::BodyReader {
 public:
  explicit FileUpload(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileUpload() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<size_t> Read(char* buf, size_t n) override {
    ssize_t r = ::read(fd_, buf, n);
    if (r < 0) return Fail("read failed");
    return static_cast<size_t>(r);
  }

 private:
  int fd_;
};

// Times run() (an error text, empty when it passed) and then the peer command, after
// prepare() outside the timing, in each iteration; counters under peer_name.
template <class Prepare, class Run>
void besidePeer(benchmark::State& state, const std::string& peer, const std::string& peer_name, Prepare prepare,
                Run run) {
  double zar_ms = 0, peer_ms = 0;
  for (auto _ : state) {
    prepare();
    auto t0 = Clock::now();
    if (std::string err = run(); !err.empty()) state.SkipWithError(err.c_str());
    auto t1 = Clock::now();
    if (system(peer.c_str()) != 0) state.SkipWithError((peer_name + " failed").c_str());
    auto t2 = Clock::now();
    zar_ms += ms(t1 - t0);
    peer_ms += ms(t2 - t1);
  }
  const double n = double(state.iterations());
  state.counters["zar_ms"] = zar_ms / n;
  state.counters[peer_name + "_ms"] = peer_ms / n;
  state.counters["zar/" + peer_name] = zar_ms / peer_ms;
}

void BM_StageBesideSha256sumAndUnzipTest(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string root = base::Join(f.dir, "project");
  std::string staged;
  besidePeer(
      state, "sha256sum '" + f.package + "' > /dev/null && unzip -tqq '" + f.package + "' > /dev/null",
      "sha256sum+unzip_t",
      [&] {
        if (!staged.empty()) (void)::unlink(staged.c_str());
      },
      [&]() -> std::string {
        FileUpload upload(f.package);
        auto stage = extensions::StagePackage(root, &upload);
        if (!stage) return stage.error().Message();
        staged = stage->Path;
        return "";
      });
}
BENCHMARK(BM_StageBesideSha256sumAndUnzipTest)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

void BM_UnpackBesideUnzip(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string ours = base::Join(f.dir, "ours"), theirs = base::Join(f.dir, "theirs");
  besidePeer(
      state, "unzip -q -d '" + theirs + "' '" + f.package + "'", "unzip",
      [&] {
        (void)base::RemoveAll(ours);
        (void)base::RemoveAll(theirs);
        if (!base::MkdirAll(ours)) abort();
      },
      [&]() -> std::string {
        auto st = extensions::extractArchive(f.package, ours);
        return st ? "" : st.error().Message();
      });
  (void)base::RemoveAll(ours);
  (void)base::RemoveAll(theirs);
}
BENCHMARK(BM_UnpackBesideUnzip)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

void BM_IncludedSetStartBesideSha256sum(benchmark::State& state) {
  Fixture& f = fixture();
  bench::BesideSha256sum(state, f.list, [&]() -> std::string {
    auto catalog = extensions::LoadIncludedCatalog(f.set);
    return catalog ? "" : catalog.error().Message();
  });
}
BENCHMARK(BM_IncludedSetStartBesideSha256sum)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
