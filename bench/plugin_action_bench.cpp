// One action on a warm worker (PluginInvokeAction: the registry read and the release
// resolved on every call, input and output validated against the release's compiled
// schemas) beside, in the same run, a bare invocation of the same entry point through
// the runtime's pool. The difference per call is the cost of resolving and checking.
// Prints `row | label | zar | peer | ratio | - |` with microseconds per call.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <string>
#include <vector>

#include "plugin_release.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "plugins/contrib/actions.h"
#include "plugins/host/host.h"
#include "plugins/host/registry.h"
#include "plugins/runtime/dispatcher.h"
#include "plugins/runtime/supervisor.h"
#include "plugins/runtime/worker.h"

namespace pl = zar::plugins;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 1000;
constexpr int kRounds = 5;
constexpr std::string_view kID = "demo.bench";

using zar::bench::need;

// Stores the release and registers it enabled and approved; returns its content digest.
std::string install(const std::string& root) {
  return zar::bench::installRelease(
      root, kID, zar::bench::guest("action"),
      "\n[[contributions.actions]]\nid = \"run\"\nentrypoint = \"run\"\n"
      "input_schema = \"schemas/in.json\"\noutput_schema = \"schemas/out.json\"\n",
      {}, {{"schemas/in.json", R"({"type":"object","properties":{"n":{"type":"integer"}}})"},
           {"schemas/out.json", R"({"type":"object","required":["ok"]})"}});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  if (!getenv("ZAR_WORKER_EXE")) setenv("ZAR_WORKER_EXE", ZAR_BIN, 1);
  auto made = zar::base::MakeTempDir("zar-action-bench-");
  need(bool(made), "temp dir");
  std::string root = *made;
  std::string digest = install(root);
  auto host = pl::Host::Load(root);
  need(bool(host), "Host::Load");
  pl::Host& h = **host;
  const zar::base::Context ctx = zar::base::Context::Background();
  need(bool(pl::contrib::PluginInvokeAction(&h, ctx, kID, "run", R"({"n":1})")), "warm action");

  std::vector<double> action_us, bare_us;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      need(bool(pl::contrib::PluginInvokeAction(&h, ctx, kID, "run", R"({"n":1})")), "action");
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto env = zar::plugins::runtime::marshalCallEnvelope(R"({"n":1})", zar::plugins::runtime::NewInvokeCallID(), {});
      need(bool(env), "envelope");
      need(bool(h.Runtime()->invokeWithPool(ctx, kID, digest, "run", env->Envelope,
                                          zar::plugins::runtime::pluginHostCallHandler(&h), {}, {}, false)),
           "bare invoke");
    }
    auto t2 = Clock::now();
    action_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / kCalls);
    bare_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count() / kCalls);
  }
  double a = median(action_us), b = median(bare_us);
  printf("row | warm action (resolved and checked) vs bare invokeWithPool | %.1f us | %.1f us | %.2fx | - |\n", a, b,
         a / b);
  printf("resolve and check cost per call: %.1f us\n", a - b);
  h.stopRuntime(kID);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
