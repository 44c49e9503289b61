// Each engine's cost (argument 0 the interpreter, 1 the compiler): SHA-256 of 16 MiB as
// a guest against the same C code compiled natively, instantiating a small WASI command,
// and compiling modules (the sha256 guest stands in for the larger media modules: the
// compiling engine cannot keep compiled code between processes, so this is what every
// process that loads a module pays).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "sha256.h"
#include "wasm/runtime.h"

namespace w = zar::wasm;

namespace {

constexpr int kMiB = 16;

std::vector<uint8_t> Guest(const char* name) {
  std::ifstream in(std::string(ZAR_WASM_GUEST_DIR) + "/" + name + ".wasm", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return {s.begin(), s.end()};
}

std::shared_ptr<w::Runtime> RuntimeFor(const benchmark::State& state) {
  w::RuntimeConfig cfg;
  cfg.Engine = state.range(0) == 1 ? w::EngineKind::Compiler : w::EngineKind::Interpreter;
  return *w::Runtime::New(cfg);
}

std::string NativeDigest(size_t len) {
  std::vector<uint8_t> data(len);
  sha256_fill(data.data(), len);
  char hex[65];
  sha256_hex(data.data(), len, hex);
  return hex;
}

double NativeSeconds() {
  static double secs = [] {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(NativeDigest(size_t(kMiB) << 20));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }();
  return secs;
}

void BM_Sha256Native(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NativeDigest(size_t(kMiB) << 20));
  state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t(kMiB) << 20));
}
BENCHMARK(BM_Sha256Native)->Unit(benchmark::kMillisecond);

void BM_Sha256Guest(benchmark::State& state) {
  auto rt = RuntimeFor(state);
  state.SetLabel(std::string(rt->EngineName()));
  (void)rt->AddWasi();
  auto mod = rt->Compile(Guest("sha256"));
  if (!mod) {
    state.SkipWithError(mod.error().Message().c_str());
    return;
  }
  std::string want = NativeDigest(size_t(kMiB) << 20) + "\n";
  double total = 0;
  for (auto _ : state) {
    auto out = std::make_shared<w::Buffer>();
    w::InstanceConfig cfg;
    cfg.Args = {"sha256", std::to_string(kMiB)};
    cfg.Stdout = out;
    auto t0 = std::chrono::steady_clock::now();
    auto inst = rt->Instantiate(**mod, cfg);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!inst || out->Text() != want) {
      state.SkipWithError("guest digest differs from the native one");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t(kMiB) << 20));
  state.counters["x_native"] = total / double(state.iterations()) / NativeSeconds();
}
BENCHMARK(BM_Sha256Guest)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(0)->Arg(1);

void BM_Instantiate(benchmark::State& state) {
  auto rt = RuntimeFor(state);
  state.SetLabel(std::string(rt->EngineName()));
  (void)rt->AddWasi();
  auto mod = rt->Compile(Guest("hello"));
  if (!mod) {
    state.SkipWithError(mod.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    w::InstanceConfig cfg;
    cfg.Args = {"hello"};
    cfg.StartFunctions = {};  // instantiation alone, no _start
    benchmark::DoNotOptimize(rt->Instantiate(**mod, cfg));
  }
}
BENCHMARK(BM_Instantiate)->Unit(benchmark::kMicrosecond)->Arg(0)->Arg(1);

void BM_CompileHello(benchmark::State& state) {
  auto rt = RuntimeFor(state);
  state.SetLabel(std::string(rt->EngineName()));
  auto bytes = Guest("hello");
  for (auto _ : state) benchmark::DoNotOptimize(rt->Compile(bytes));
}
BENCHMARK(BM_CompileHello)->Unit(benchmark::kMicrosecond)->Arg(0)->Arg(1);

void BM_CompileSha256(benchmark::State& state) {
  auto rt = RuntimeFor(state);
  state.SetLabel(std::string(rt->EngineName()));
  auto bytes = Guest("sha256");
  for (auto _ : state) benchmark::DoNotOptimize(rt->Compile(bytes));
}
BENCHMARK(BM_CompileSha256)->Unit(benchmark::kMicrosecond)->Arg(0)->Arg(1);

}  // namespace
