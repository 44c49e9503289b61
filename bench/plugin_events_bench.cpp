// One "file.indexed" delivery through the host (EnqueueProjectEvent, a flush, the
// receiver lookup over the registry file and the stored archive, the call input and its
// check, one invocation on the release's warm worker, the answer's check) beside, in the
// same run, the same export of the same guest called in process through the WebAssembly
// runtime layer: the cost of one delivery, and how much of it is the worker round trip
// (the bare invokeWithPool of the same entry point).
// Prints `row | label | zar | peer | ratio | - |` with microseconds per delivery.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugin_release.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/pathutil.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/guest/invoke.h"
#include "plugincontract/guest/module.h"
#include "plugins/events/dispatch.h"
#include "plugins/host/archives.h"
#include "plugins/host/host.h"
#include "plugins/host/registry.h"
#include "plugins/runtime/supervisor.h"

namespace pc = zar::plugincontract;
namespace pl = zar::plugins;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDeliveries = 1000;
constexpr std::string_view kID = "bench.events";

using zar::bench::guest;

// A project with one enabled release of the event guest, subscribed to "file.indexed".
std::string makeProject(const std::string& module) {
  std::string dir = *zar::base::MakeTempDir("zar-events-bench-");
  pl::RegistryGrant g{"project.events.subscribe", {}};
  zar::json::Value classes = zar::json::Value::MakeArray();
  classes.Push(zar::json::Value("file.indexed"));
  g.Scope.emplace("event_classes", classes);
  zar::bench::installRelease(dir, kID, module,
                             "\n[[requests]]\ncapability = \"project.events.subscribe\"\n"
                             "\n[[contributions.events]]\nid = \"h\"\nentrypoint = \"ack\"\n"
                             "event_classes = [\"file.indexed\"]\n",
                             {g});
  return dir;
}

pl::ProjectEvent indexed() {
  pl::AnyMap payload;
  payload.emplace("reason", zar::json::Value("save"));
  zar::json::Value paths = zar::json::Value::MakeArray();
  paths.Push(zar::json::Value("@main/notes/a.md"));
  payload.emplace("paths", paths);
  return pl::NewRootProjectEvent("file.indexed", payload);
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
  setenv("ZAR_WORKER_EXE", bin ? bin : ZAR_BIN, 1);
  std::string module = guest("event");
  std::string dir = makeProject(module);
  auto ctx = zar::base::Context::Background();
  auto host = pl::Host::Load(dir);
  if (!host) abort();
  pl::events::InstallProjectEvents(*host);
  pl::Host& h = **host;

  // Warm: the release's worker started by one delivery before timing.
  int delivered = 0;
  pl::events::EventDeliverer count;  // empty: the real event call
  h.EnqueueProjectEvent(ctx, indexed());
  pl::events::PluginFlushProjectEvents(&h, ctx, count);
  if (!h.Runtime() || h.Runtime()->workerCountFor(kID, h.Registry().Plugins[0].ActiveContentDigest) != 1) abort();
  std::string digest = h.Registry().Plugins[0].ActiveContentDigest;

  auto bytes = std::span(reinterpret_cast<const uint8_t*>(module.data()), module.size());
  auto compiled = pc::guest::CompileGuestModule(ctx, bytes);
  if (!compiled) abort();
  const std::string envelope = R"({"schema":"zar.plugin.call/v1","callId":"01JFBENCH0000000000000000","input":{}})";

  std::vector<double> through_host, round_trip, in_process;
  for (int round = 0; round < 5; round++) {
    auto t0 = Clock::now();
    for (int i = 0; i < kDeliveries; i++) {
      h.EnqueueProjectEvent(ctx, indexed());
      pl::events::PluginFlushProjectEvents(&h, ctx);
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kDeliveries; i++) {
      if (!h.Runtime()->invokeWithPool(ctx, kID, digest, "ack", envelope, {}, {}, {}, false)) abort();
    }
    auto t2 = Clock::now();
    for (int i = 0; i < kDeliveries; i++) {
      if (!pc::guest::InvokeCompiledGuest(ctx, compiled->Runtime, *compiled->Module, "ack", envelope, {}, {})) abort();
    }
    auto t3 = Clock::now();
    through_host.push_back(usPer(t1 - t0, kDeliveries));
    round_trip.push_back(usPer(t2 - t1, kDeliveries));
    in_process.push_back(usPer(t3 - t2, kDeliveries));
    delivered += kDeliveries;
  }
  row("one file.indexed delivery (enqueue, flush, lookup, call) vs in-process export", median(through_host),
      median(in_process));
  row("worker round trip alone (invokeWithPool) vs in-process export", median(round_trip), median(in_process));
  row("one file.indexed delivery vs its worker round trip", median(through_host), median(round_trip));
  printf("deliveries timed: %d\n", delivered);
  (void)h.ShutdownContext(ctx);
  (void)zar::base::RemoveAll(dir);
  return 0;
}
