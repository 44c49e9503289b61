// The plugin-worker child's costs, each beside its in-process counterpart in the same
// run: 1,000 invokes of the echo guest (1 KiB input) through one `zar plugin-worker`
// child against the same invokes in process, and a child's start (spawn, hello, load of
// a 1 MiB module, ready) against checking, compiling and first invoking that module here.
// Then the plugin runtime's own worker (envelope, deadline watch, frame checks) beside
// the bare frame loop over the same kind of child, alternating in one run, printed as
// `row | label | zar | peer | ratio | - |` with invoke round trips per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "platform/process.h"
#include "plugins/runtime/worker.h"
#include "plugincontract/guest/invoke.h"
#include "plugincontract/guest/module.h"
#include "plugincontract/worker/frame.h"
#include "wasm/runtime.h"

namespace pc = zar::plugincontract;
namespace wk = zar::plugincontract::worker;
namespace rt = zar::plugins::runtime;

namespace {

constexpr int kInvokes = 1000;

std::string guest(const char* name) {
  std::ifstream in(std::string(ZAR_PLUGIN_GUEST_DIR) + "/" + name + ".wasm", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The echo guest grown to 1 MiB by a custom section, which every reader skips.
std::string bigModule() {
  std::string m = guest("echo");
  size_t pad = (1 << 20) - m.size() - 8;
  m.push_back(0);  // custom section
  uint32_t size = static_cast<uint32_t>(pad + 2);
  for (int i = 0; i < 4; i++) m.push_back(static_cast<char>(((size >> (7 * i)) & 0x7f) | 0x80));
  m.push_back(static_cast<char>(size >> 28));
  m.push_back(1);
  m.push_back('p');
  m.append(pad, 'x');
  return m;
}

std::string input1k() { return R"({"pad":")" + std::string(1024 - 10, 'x') + R"("})"; }

zar::json::Value frame(std::string_view type, std::string id) {
  return zar::json::Value::MakeObject({{"schema", zar::json::Value(wk::kFrameSchema)},
                                       {"type", zar::json::Value(type)},
                                       {"messageId", zar::json::Value(std::move(id))},
                                       {"protocolMajor", zar::json::Value(1)}});
}

struct Child {
  zar::platform::Child proc;
  std::optional<wk::FrameReader> in;
  std::optional<wk::FrameWriter> out;

  // Spawn, read the hello, send ours and the load, and wait for ready.
  bool Start(const std::string& module) {
    zar::platform::SpawnOptions o;
    o.argv = {ZAR_BIN, "plugin-worker"};
    o.env = {std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    o.std_in = zar::platform::Stdio::Pipe();
    o.std_out = zar::platform::Stdio::Pipe();
    auto c = zar::platform::Spawn(std::move(o));
    if (!c) return false;
    proc = std::move(*c);
    in.emplace(proc.Stdout().Get());
    out.emplace(proc.Stdin().Get());
    if (!wk::ReadWorkerFrame(*in, "B")) return false;
    if (!wk::WriteWorkerFrame(*out, "B", frame("hello", "p-hello-1"))) return false;
    if (!wk::WriteWorkerFrame(*out, "B", frame("load", "p-load-1"), module)) return false;
    auto ready = wk::ReadWorkerFrame(*in, "B");
    return ready && wk::TextMember(ready->Header, "type") == "ready";
  }
  void Stop() {
    proc.Stdin().Reset();
    (void)proc.Wait();
  }
};

void BM_InvokesThroughChild(benchmark::State& state) {
  Child c;
  if (!c.Start(guest("echo"))) {
    state.SkipWithError("the child did not start");
    return;
  }
  std::string input = input1k();
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kInvokes; i++) {
      auto h = frame("invoke", "c-" + std::to_string(++n));
      h.Set("operation", "echo");
      (void)wk::WriteWorkerFrame(*c.out, "B", h, input);
      auto r = wk::ReadWorkerFrame(*c.in, "B");
      if (!r || r->Body.size() != input.size()) {
        state.SkipWithError("bad result");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kInvokes);
  c.Stop();
}
BENCHMARK(BM_InvokesThroughChild)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_InvokesInProcess(benchmark::State& state) {
  std::string m = guest("echo");
  auto g = pc::guest::CompileGuestModule(zar::base::Context::Background(),
                                         std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size()));
  if (!g) {
    state.SkipWithError("no guest");
    return;
  }
  std::string input = input1k();
  for (auto _ : state) {
    for (int i = 0; i < kInvokes; i++) {
      auto r = pc::guest::InvokeCompiledGuest(zar::base::Context::Background(), g->Runtime, *g->Module, "echo", input,
                                              {}, {});
      if (!r || !r->Output || r->Output->size() != input.size()) {
        state.SkipWithError("bad result");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kInvokes);
}
BENCHMARK(BM_InvokesInProcess)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ChildStart1MiB(benchmark::State& state) {
  std::string m = bigModule();
  for (auto _ : state) {
    Child c;
    if (!c.Start(m)) {
      state.SkipWithError("the child did not start");
      break;
    }
    state.PauseTiming();
    c.Stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ChildStart1MiB)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_InstantiateInProcess1MiB(benchmark::State& state) {
  std::string m = bigModule();
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size());
  for (auto _ : state) {
    auto surface = pc::guest::ScanGuestWASM(bytes);
    auto g = pc::guest::CompileGuestModule(zar::base::Context::Background(), bytes);
    if (!surface || !g) {
      state.SkipWithError("no guest");
      break;
    }
    // A first invocation instantiates the module (its host module bound on the way).
    auto r = pc::guest::InvokeCompiledGuest(zar::base::Context::Background(), g->Runtime, *g->Module, "none", "{}", {},
                                            {});
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_InstantiateInProcess1MiB)->Unit(benchmark::kMillisecond)->Iterations(20);

constexpr std::string_view kBenchDigest = "sha256:0000000000000000000000000000000000000000000000000000000000000000";

std::shared_ptr<rt::runtimeWorker> runtimeEcho() {
  auto w = rt::spawnWorker(zar::base::Context::Background(), ZAR_BIN, "bench.echo", kBenchDigest, guest("echo"));
  return w ? *w : nullptr;
}

bool runtimeInvokes(rt::runtimeWorker& w, const std::string& input, int n) {
  for (int i = 0; i < n; i++) {
    auto r = w.invoke(zar::base::Context::Background(), "bench.echo", kBenchDigest, "echo", input, {}, {}, {});
    if (!r) return false;
  }
  return true;
}

void BM_InvokesThroughRuntimeWorker(benchmark::State& state) {
  auto w = runtimeEcho();
  if (!w) {
    state.SkipWithError("the worker did not start");
    return;
  }
  std::string input = input1k();
  for (auto _ : state) {
    if (!runtimeInvokes(*w, input, kInvokes)) {
      state.SkipWithError("bad result");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kInvokes);
  w->stop();
}
BENCHMARK(BM_InvokesThroughRuntimeWorker)->Unit(benchmark::kMillisecond)->Iterations(5);

bool bareInvokes(Child& c, const std::string& input, int n, int& id) {
  for (int i = 0; i < n; i++) {
    auto h = frame("invoke", "c-" + std::to_string(++id));
    h.Set("operation", "echo");
    if (!wk::WriteWorkerFrame(*c.out, "B", h, input)) return false;
    auto r = wk::ReadWorkerFrame(*c.in, "B");
    if (!r || r->Body.size() != input.size()) return false;
  }
  return true;
}

// Round trips per second of both, the median of alternating rounds, as one row.
int sideBySide() {
  auto w = runtimeEcho();
  Child bare;
  if (!w || !bare.Start(guest("echo"))) {
    std::fprintf(stderr, "the children did not start\n");
    return 1;
  }
  std::string input = input1k();
  std::vector<double> zar_rates, peer_rates;
  int id = 0;
  using Clock = std::chrono::steady_clock;
  for (int round = 0; round < 7; round++) {
    auto t0 = Clock::now();
    if (!runtimeInvokes(*w, input, kInvokes)) return 1;
    auto t1 = Clock::now();
    if (!bareInvokes(bare, input, kInvokes, id)) return 1;
    auto t2 = Clock::now();
    zar_rates.push_back(kInvokes / std::chrono::duration<double>(t1 - t0).count());
    peer_rates.push_back(kInvokes / std::chrono::duration<double>(t2 - t1).count());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double zar = median(zar_rates), peer = median(peer_rates);
  std::printf("row | echo invokes/s, 1 KiB, runtimeWorker vs bare frames | %.0f | %.0f | %.2fx | - |\n", zar, peer,
              zar / peer);
  w->stop();
  bare.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return sideBySide();
}
