// One plugin operation through the runtime's pool (invokeWithPool: idle reap, pool
// lookup, envelope, budget, deadline, one frame each way) beside, in the same run, the
// same export of the same guest called in process through the WebAssembly runtime
// layer, and one job round trip through a `zar worker` child. Also the first call of a
// release (inventory-checked module read, spawn, handshake, module compile in the
// child, the call) beside compiling and first calling that module in process.
// Prints `row | label | zar | peer | ratio | - |` with microseconds per call.
// ZAR_BIN names the zar executable (the build sets it).
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/zipwriter.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/pathutil.h"
#include "jobs/pool.h"
#include "plugincontract/guest/invoke.h"
#include "plugincontract/guest/module.h"
#include "plugins/runtime/start.h"
#include "plugins/runtime/supervisor.h"

namespace rt = zar::plugins::runtime;
namespace pc = zar::plugincontract;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 2000;
constexpr int kFirstCalls = 20;
constexpr int kJobs = 500;
constexpr std::string_view kDigest = "sha256:bench";

std::string guest(const char* name) {
  std::ifstream in(std::string(ZAR_PLUGIN_GUEST_DIR) + "/" + name + ".wasm", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A stored package holding the module and the inventory entry it is checked against.
std::string writeArchive(const std::string& dir, const std::string& module) {
  std::string inventory = R"({"schema":"zar.plugin.inventory/v1","members":[{"path":"plugin.wasm","bytes":)" +
                          std::to_string(module.size()) + R"(,"sha256":")" + zar::base::Sha256Hex(module) + R"("}]})";
  zar::testing::ZipWriter zip;
  zip.Add("META-INF/inventory.json", inventory);
  zip.Add("plugin.wasm", module);
  std::string path = zar::base::Join(dir, "bench.vizediraz");
  if (!zar::base::WriteFileAtomic(path, zip.Finish(), 0644)) abort();
  return path;
}

double usPer(Clock::duration d, int n) { return std::chrono::duration<double, std::micro>(d).count() / n; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void row(const char* label, double zar, double peer) {
  printf("row | %s | %.1f us | %.1f us | %.2fx | - |\n", label, zar, peer, zar / peer);
}

}  // namespace

int main() {
  const char* bin = getenv("ZAR_BIN");
  std::string exe = bin ? bin : ZAR_BIN;
  std::string dir = *zar::base::MakeTempDir("zar-invoke-bench-");
  std::string module = guest("echo");
  std::string archive = writeArchive(dir, module);
  auto ctx = zar::base::Context::Background();

  // Warm: one worker started before timing, as a release that has been used.
  rt::runtimeSupervisor sup(dir, exe);
  if (!sup.startPool(ctx, "bench.echo", kDigest, archive, "plugin.wasm", 1)) abort();
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(module.data()), module.size());
  auto compiled = pc::guest::CompileGuestModule(ctx, bytes);
  if (!compiled) abort();
  zar::jobs::Request job;
  job.Kind = std::string(zar::jobs::kWarm);
  job.Root = dir;
  job.Path = dir;
  auto pool = zar::jobs::Pool::New(dir, 1, {exe, "worker"}, true, nullptr);
  if (!pool) abort();
  while ((*pool)->Live() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool jobs_ok = static_cast<bool>((*pool)->Run(ctx, job));

  std::vector<double> pooled, in_process, jobbed;
  for (int round = 0; round < 5; round++) {
    auto t0 = Clock::now();
    for (int i = 0; i < kCalls; i++) {
      if (!sup.invokeWithPool(ctx, "bench.echo", kDigest, "none", "{}", {}, {}, {}, false)) abort();
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kCalls; i++) {
      auto r = pc::guest::InvokeCompiledGuest(ctx, compiled->Runtime, *compiled->Module, "none", "{}", {}, {});
      if (!r) abort();
    }
    auto t2 = Clock::now();
    if (jobs_ok) {
      for (int i = 0; i < kJobs; i++) {
        if (!(*pool)->Run(ctx, job)) jobs_ok = false;
      }
    }
    auto t3 = Clock::now();
    pooled.push_back(usPer(t1 - t0, kCalls));
    in_process.push_back(usPer(t2 - t1, kCalls));
    jobbed.push_back(usPer(t3 - t2, kJobs));
  }
  row("warm no-op invoke, invokeWithPool vs in-process export", median(pooled), median(in_process));
  if (jobs_ok) row("warm no-op invoke, invokeWithPool vs job round trip (worker)", median(pooled), median(jobbed));

  // First call: a fresh pool each time, against a fresh compile and first call here.
  std::vector<double> first, first_here;
  for (int i = 0; i < kFirstCalls; i++) {
    auto t0 = Clock::now();
    {
      std::string m = *sup.readModule(archive, "plugin.wasm");
      if (!sup.moduleRunnableFor("sha256:first", m)) abort();
      if (!sup.startPool(ctx, "bench.first", "sha256:first", archive, "plugin.wasm", 1)) abort();
      if (!sup.invokeWithPool(ctx, "bench.first", "sha256:first", "none", "{}", {}, {}, {}, false)) abort();
    }
    auto t1 = Clock::now();
    {
      if (!pc::guest::ScanGuestWASM(bytes)) abort();
      auto g = pc::guest::CompileGuestModule(ctx, bytes);
      if (!g || !pc::guest::InvokeCompiledGuest(ctx, g->Runtime, *g->Module, "none", "{}", {}, {})) abort();
    }
    auto t2 = Clock::now();
    sup.stop("bench.first");
    first.push_back(usPer(t1 - t0, 1));
    first_here.push_back(usPer(t2 - t1, 1));
  }
  row("first call (read, start, handshake, compile, call) vs in-process compile and call", median(first),
      median(first_here));

  sup.close();
  (void)(*pool)->Close();
  (void)zar::base::RemoveAll(dir);
  return 0;
}
