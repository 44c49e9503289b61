// Plugin inspectors at scan time over 2,000 small indexed files with one inspector that
// accepts all of them, beside the engine's scan of the same files without plugins, in
// the same run: the first run (one guest call per file, each answer stored and checked)
// and a run over the unchanged files (the current-row test alone, no guest call).
// Prints `row | label | zar | peer | ratio | - |`.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin_release.h"
#include "app/engine.h"
#include "app/index/file_index.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "files/index/store.h"
#include "files/scan/scanner.h"
#include "plugins/contrib/inspector_results.h"
#include "plugins/host/host.h"
#include "plugins/host/paths.h"

namespace pl = zar::plugins;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 2000;
constexpr std::string_view kID = "demo.bench";

using zar::bench::need;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void install(const std::string& root) {
  zar::bench::installRelease(root, kID, zar::bench::guest("inspector"),
                             "\n[[contributions.inspectors]]\nid = \"all\"\nentrypoint = \"inspect\"\n"
                             "\n[[requests]]\ncapability = \"project.metadata.read\"\n",
                             {{"project.metadata.read", {}}});
}

}  // namespace

int main() {
  if (!getenv("ZAR_WORKER_EXE")) setenv("ZAR_WORKER_EXE", ZAR_BIN, 1);
  auto made = zar::base::MakeTempDir("zar-inspector-bench-");
  need(bool(made), "temp dir");
  std::string root = *made;
  need(bool(zar::base::MkdirAll(root + "/.zevarizov")), "project");
  for (int d = 0; d < 20; ++d) need(bool(zar::base::MkdirAll(root + "/files/d" + std::to_string(d))), "mkdir");
  for (int i = 0; i < kFiles; ++i) {
    need(bool(zar::base::WriteFileAtomic(root + "/files/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".md",
                                         "note " + std::to_string(i) + "\n")),
         "write");
  }
  const zar::base::Context ctx = zar::base::Context::Background();
  auto engine = zar::app::Engine::Open(root);
  need(bool(engine), "Engine::Open");
  auto t0 = Clock::now();
  auto [totals, scanned] = (*engine)->Index().ScanVolumeWithOptions(ctx, "home");
  auto t1 = Clock::now();
  need(bool(scanned), "scan");

  install(root);
  auto host = pl::Host::Load(root);
  need(bool(host), "Host::Load");
  auto store = zar::files::Store::Open(pl::FileIndexPath(root));
  need(bool(store), "index");
  auto records = (*store)->All();
  need(bool(records), "records");
  (void)(*store)->Close();

  auto t2 = Clock::now();
  pl::contrib::RunScanInspectors(host->get(), ctx, *records);
  auto t3 = Clock::now();
  pl::contrib::RunScanInspectors(host->get(), ctx, *records);
  auto t4 = Clock::now();

  auto check = zar::files::Store::Open(pl::FileIndexPath(root));
  need(bool(check), "index");
  auto rows = (*check)->AllPluginInspector(kID, (*host)->Registry().Plugins[0].ActiveContentDigest, "all");
  need(bool(rows) && rows->size() >= static_cast<size_t>(kFiles), "rows stored");
  (void)(*check)->Close();

  // What a call pays when it has no handle of the scan to write its row through.
  auto t5 = Clock::now();
  for (size_t i = 0; i < records->size(); ++i) {
    auto s = zar::files::Store::Open(pl::FileIndexPath(root));
    need(bool(s), "index");
    (void)(*s)->Close();
  }
  auto t6 = Clock::now();

  double scan = ms(t1 - t0), first = ms(t3 - t2), again = ms(t4 - t3), opens = ms(t6 - t5);
  printf("row | scan-time inspectors, %d files, one guest call each, vs the scan without plugins | %.0f ms | %.0f ms "
         "| %.2fx | - |\n",
         kFiles, first, scan, first / scan);
  printf("row | inspectors again over unchanged files (no guest call) vs the scan without plugins | %.0f ms | %.0f ms "
         "| %.2fx | - |\n",
         again, scan, again / scan);
  printf("per file: guest call and stored row %.2f ms; current-row test %.3f ms; an index handle of its own "
         "would add %.2f ms\n",
         first / records->size(), again / records->size(), opens / records->size());
  (*host)->stopRuntime(kID);
  need(bool((*engine)->Close()), "close");
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
