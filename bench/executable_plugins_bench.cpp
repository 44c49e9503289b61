// Plugin-backed inspection of the MinGW runtime's libstdc++-6.dll (23.7 MB) through the
// engine, with the section-table test guest in a real `zar plugin-worker` child: a full
// miss (the file read and hashed, the plugin run, the row written), a row hit (the memo
// emptied first) and a memo hit, each round beside `sha256sum` of the same file with a
// warm page cache. Prints the medians, the miss over sha256sum plus the plugin's own
// time (goal: within 1.3x), and the bytes one row hit and one memo hit read (rchar of
// /proc/self/io; neither may include the file).
//
//   executable_plugins_bench [ROUNDS]   ROUNDS defaults to 5
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tests/support/read_chars.h"
#include "app/engine.h"
#include "app/executable/project_executables.h"
#include "app/index/file_index.h"
#include "app/plugins/project_plugins.h"
#include "files/scan/scanner.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/pathutil.h"
#include "plugin_release.h"
#include "plugins/host/host.h"

namespace {

using namespace zar;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDll = "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/libstdc++-6.dll";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "executable_plugins_bench: {}\n", why);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (!base::Exists(std::string(kDll))) die("libstdc++-6.dll is not installed");
  ::setenv("ZAR_WORKER_EXE", ZAR_BIN, 1);
  auto tmp = base::MakeTempDir("zar-exe-plugins-bench-");
  if (!tmp) die("temporary folder");
  const std::string root = base::Join(*tmp, "proj");
  if (!base::MkdirAll(base::Join(root, ".zevarizov"))) die("project");
  bench::installRelease(root, "demo.sec", bench::guest("sections"),
                        "\n[[contributions.executable]]\nid = \"sections\"\ntitle = \"Section tables\"\n"
                        "accept = { extensions = [\".dll\"] }\nsignatures = [{ offset = 0, magic = \"MZ\" }]\n"
                        "inspect_entrypoint = \"secinspect\"\nextract_entrypoint = \"secextract\"\n"
                        "runtime_profile = \"opaque-wasm\"\nmax_source_bytes = 33554432\n"
                        "\n[[requests]]\ncapability = \"project.files.read-selected\"\n",
                        {{"project.files.read-selected", {}}});
  auto bytes = base::ReadFileLimited(std::string(kDll), 64 << 20);
  if (!bytes || !base::WriteFileAtomic(base::Join(root, "libstdc++-6.dll"), *bytes)) die("copy");
  const std::string abs = base::Join(root, "libstdc++-6.dll");

  auto opened = app::Engine::Open(root);
  if (!opened) die(opened.error().Message());
  std::shared_ptr<app::Engine> engine = *opened;
  auto [totals, scanned] = engine->Index().ScanVolumeWithOptions(base::Context::Background(), "home");
  if (!scanned) die(scanned.error().Message());
  app::ProjectExecutables& x = engine->Executables();
  const std::string sha_cmd = "sha256sum '" + abs + "' > /dev/null";
  (void)std::system(("cat '" + abs + "' > /dev/null").c_str());

  auto inspect = [&](app::InspectTimings* t) {
    auto m = x.inspectExecutableWithPlugins(base::Context::Background(), root, "home", "libstdc++-6.dll", {}, "salt",
                                            t);
    if (!m) die(m.error().Message());
  };
  // The first run starts the worker; it is not counted.
  inspect(nullptr);

  std::vector<double> miss, wasm, row, memo, sha;
  int64_t row_read = 0, memo_read = 0;
  for (int i = 0; i < rounds; ++i) {
    if (!engine->Index().FlushCache(false, true, false, false)) die("flush");  // memo and rows
    app::InspectTimings t;
    auto t0 = Clock::now();
    inspect(&t);
    miss.push_back(ms(Clock::now() - t0));
    wasm.push_back(ms(t.Wasm));

    x.cachesFlushed(app::CacheFlush{.inspect = true});  // the memo only
    int64_t before = zar::testing::ReadChars();
    t0 = Clock::now();
    inspect(nullptr);
    row.push_back(ms(Clock::now() - t0));
    row_read = zar::testing::ReadChars() - before;

    before = zar::testing::ReadChars();
    t0 = Clock::now();
    inspect(nullptr);
    memo.push_back(ms(Clock::now() - t0));
    memo_read = zar::testing::ReadChars() - before;

    t0 = Clock::now();
    if (std::system(sha_cmd.c_str()) != 0) die("sha256sum");
    sha.push_back(ms(Clock::now() - t0));
  }
  const double m = median(miss), w = median(wasm), s = median(sha);
  fmt::print("libstdc++-6.dll ({} bytes), {} rounds, medians\n", bytes->size(), rounds);
  fmt::print("full miss  {:8.1f} ms (plugin {:.1f} ms)   sha256sum {:8.1f} ms   miss / (sha256sum + plugin) {:.2f}\n",
             m, w, s, m / (s + w));
  fmt::print("row hit    {:8.3f} ms, bytes read {}\n", median(row), row_read);
  fmt::print("memo hit   {:8.3f} ms, bytes read {}\n", median(memo), memo_read);
  if (auto h = engine->Plugins().host()) h->stopRuntime("demo.sec");
  (void)engine->Close();
  (void)base::RemoveAll(*tmp);
  return 0;
}
