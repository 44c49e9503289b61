// The scanner over a tree on disk: a cold scan into a fresh index and a rescan with
// nothing changed. The tree is $ZAR_SCAN_TREE (bench/scan.sh makes a large one and
// runs find + sha256sum on it side by side), else a small generated tree.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "files/scan/scanner.h"
#include "files/index/store.h"
#include "media/inspectors.h"

namespace {

using namespace zar;

struct Tree {
  std::string root;
  std::string tmp;  // removed at exit when we made it
  int64_t files = 0;
  int64_t bytes = 0;
  ~Tree() {
    if (!tmp.empty()) (void)base::RemoveAll(tmp);
  }
};

Tree& theTree() {
  static Tree t = [] {
    Tree t;
    if (const char* env = std::getenv("ZAR_SCAN_TREE"); env && *env) {
      t.root = env;
    } else {
      t.tmp = base::MakeTempDir("zar-scan-bench-").value_or("/tmp/zar-scan-bench");
      t.root = base::Join(t.tmp, "tree");
      for (int d = 0; d < 20; d++) {
        std::string dir = base::Join(t.root, "d" + std::to_string(d));
        (void)base::MkdirAll(dir);
        for (int f = 0; f < 100; f++) {
          std::ofstream out(base::Join(dir, "f" + std::to_string(f) + (f % 2 ? ".txt" : ".bin")));
          std::string body(4096, f % 2 ? 'a' : '\x01');
          out << body;
        }
      }
    }
    base::Walk(t.root, [&](const std::string& p, const base::DirEntry& e, const Error*) {
      if (e.type == base::FileType::Regular) {
        t.files++;
        if (auto info = base::Lstat(p)) t.bytes += info->size;
      }
      return base::WalkAction::Continue;
    });
    return t;
  }();
  return t;
}

std::unique_ptr<files::Scanner> makeScanner(const Tree& t) {
  auto s = std::make_unique<files::Scanner>();
  s->Root = t.root;
  s->Config.Hidden = true;
  s->Inspectors = files::BuildInspectorChain(media::ScanInspectors());
  return s;
}

std::shared_ptr<files::Store> openStore(const std::string& dir) {
  auto st = files::Store::Open(base::Join(dir, "files.sqlite"));
  return st ? *st : nullptr;
}

void counters(benchmark::State& state, const Tree& t) {
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(t.files), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(t.bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ColdScan(benchmark::State& state) {
  Tree& t = theTree();
  for (auto _ : state) {
    state.PauseTiming();
    std::string db = base::MakeTempDir("zar-scan-db-").value_or("/tmp/zar-scan-db");
    auto store = openStore(db);
    state.ResumeTiming();
    files::ScanResult r = makeScanner(t)->Scan(base::Context::Background(), store.get());
    if (!r.Err) state.SkipWithError(r.Err.error().Message().c_str());
    state.PauseTiming();
    if (store) (void)store->Close();
    (void)base::RemoveAll(db);
    state.ResumeTiming();
  }
  counters(state, t);
}
BENCHMARK(BM_ColdScan)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_NoChangeRescan(benchmark::State& state) {
  Tree& t = theTree();
  std::string db = base::MakeTempDir("zar-scan-db-").value_or("/tmp/zar-scan-db");
  auto store = openStore(db);
  (void)makeScanner(t)->Scan(base::Context::Background(), store.get());
  for (auto _ : state) {
    files::ScanResult r = makeScanner(t)->Scan(base::Context::Background(), store.get());
    if (!r.Err) state.SkipWithError(r.Err.error().Message().c_str());
  }
  counters(state, t);
  if (store) (void)store->Close();
  (void)base::RemoveAll(db);
}
BENCHMARK(BM_NoChangeRescan)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
