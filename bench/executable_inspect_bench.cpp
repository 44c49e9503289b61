// Executable inspection sources beside sha256sum: PeekInspectSource (open, head, SHA-256
// of the whole file) of the MinGW runtime's libstdc++-6.dll and of a 64 MiB file, each
// beside `sha256sum` of the same file, interleaved, with warm caches (goal: within 1.2x).
// Then the two caches that spare the hash: a memo hit and a persisted-row hit on the
// 64 MiB file, in microseconds per call, with the bytes the process read during one call
// (rchar of /proc/self/io), which must not include the file.
//
//   executable_inspect_bench [REPS]   REPS defaults to 5; prints medians
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tests/support/read_chars.h"
#include "app/engine.h"
#include "app/executable/project_executables.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "executable/inspect.h"

namespace {

namespace a = zar::app;
namespace b = zar::base;
namespace x = zar::executable;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double ms(F f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void besideSha256sum(const std::string& label, const std::string& root, const std::string& rel, int reps) {
  const std::string path = b::Join(root, rel);
  (void)std::system(("cat '" + path + "' > /dev/null").c_str());
  std::vector<double> ours, peer;
  for (int i = 0; i < reps; ++i) {
    ours.push_back(ms([&] {
      if (!x::PeekInspectSource(b::Context::Background(), root, rel)) std::abort();
    }));
    peer.push_back(ms([&] {
      if (std::system(("sha256sum '" + path + "' > /dev/null").c_str()) != 0) std::abort();
    }));
  }
  double o = median(ours), p = median(peer);
  fmt::print("{:<28} PeekInspectSource {:8.1f} ms   sha256sum {:8.1f} ms   ratio {:.2f}\n", label, o, p, o / p);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
  auto tmp = b::MakeTempDir("zar-exe-bench-");
  if (!tmp) return 1;
  const std::string root = b::Join(*tmp, "proj");
  if (!b::MkdirAll(b::Join(root, ".zevarizov"))) return 1;
  std::string big(64 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  if (!b::WriteFileAtomic(b::Join(root, "big.bin"), big)) return 1;
  big.clear();
  big.shrink_to_fit();

  const std::string dll = "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/libstdc++-6.dll";
  if (b::Exists(dll)) besideSha256sum("libstdc++-6.dll (23.7 MB)", b::Dir(dll), b::Base(dll), reps);
  besideSha256sum("big.bin (64 MiB)", root, "big.bin", reps);

  auto engine = a::Engine::Open(root);
  if (!engine) return 1;
  a::ProjectExecutables& ex = (*engine)->Executables();
  auto peeked = x::PeekInspectSource(b::Context::Background(), root, "big.bin").value();
  auto info = b::Stat(b::Join(root, "big.bin")).value();
  zar::files::Record rec;
  rec.Volume = "home";
  rec.Path = "@home/big.bin";
  rec.Size = info.size;
  rec.Modified = b::Time::FromUnixNano(info.mtime_ns);
  x::Manifest m;
  m.Schema = std::string(x::kManifestSchema);
  m.Provider = {"plugin:p:c", "", "1"};
  m.Source = {"big.bin", peeked.Size, peeked.Revision};
  const a::InspectContribution c{"p", "sha256:d", "c", "package-runtime", ""};
  ex.inspectMemoStore(root, "big.bin", rec, c, m);
  if (!ex.persistCachedPluginExecutableInspect(root, "big.bin", rec, c, peeked, m)) return 1;

  constexpr int kCalls = 2000;
  auto perCall = [&](auto call) {
    (void)call();  // warm
    int64_t before = zar::testing::ReadChars();
    if (!call()) std::abort();
    int64_t read = zar::testing::ReadChars() - before;
    double total = ms([&] {
      for (int i = 0; i < kCalls; ++i) (void)call();
    });
    return std::pair{total * 1000 / kCalls, read};
  };
  auto [memo_us, memo_read] = perCall([&] { return ex.inspectMemoHit(root, "big.bin", rec).has_value(); });
  auto [row_us, row_read] = perCall([&] {
    auto r = ex.loadCachedPluginExecutableInspect(root, {peeked.Size, "", ""}, rec, c, "big.bin");
    return r && r->has_value();
  });
  fmt::print("memo hit  {:8.2f} us per call, bytes read in one call {}\n", memo_us, memo_read);
  fmt::print("row hit   {:8.2f} us per call, bytes read in one call {}\n", row_us, row_read);
  (void)(*engine)->Close();
  (void)b::RemoveAll(*tmp);
  return 0;
}
