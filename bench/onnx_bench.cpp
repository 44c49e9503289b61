// The native ONNX runner beside numpy on one MobileNetV2-shaped graph (random weights,
// 1 x 3 x 224 x 224, written by bench/onnx_bench.py with the onnx package), in the
// same run and environment (OPENBLAS_* as the machine sets them): 50 inferences each,
// the runner through the module's table, numpy by im2col and matmul on the same
// OpenBLAS. Reported: milliseconds per inference of both, their ratio (goal: at most
// 1.0) and the largest difference between the two outputs (goal: within 1e-4).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "vision/native.h"

namespace {

using namespace zar;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 50;

std::vector<float> readFloats(const std::string& path) {
  Result<std::string> b = base::ReadFileLimited(path, 1 << 26);
  std::vector<float> v(b ? b->size() / 4 : 0);
  if (!v.empty()) std::memcpy(v.data(), b->data(), v.size() * 4);
  return v;
}

int keep(void* opaque, const zar_onnx_tensor* t) {
  auto* out = static_cast<std::vector<float>*>(opaque);
  size_t n = 1;
  for (uint32_t i = 0; i < t->rank; ++i) n *= static_cast<size_t>(t->dims[i]);
  const auto* p = static_cast<const float*>(t->data);
  out->assign(p, p + n);
  return 1;
}

void BM_OnnxMobileNetV2(benchmark::State& state) {
  Result<const zar_vision_native*> api = vision::NativeTable();
  if (!api) {
    state.SkipWithError(api.error().Message().c_str());
    return;
  }
  Result<std::string> dir = base::MakeTempDir("zar-onnx-bench-");
  if (!dir) std::abort();
  std::string cmd = "/usr/bin/python3 " ZAR_SOURCE_DIR "/bench/onnx_bench.py " ZAR_SOURCE_DIR " " + *dir + " " +
                    std::to_string(kRuns);
  FILE* py = popen(cmd.c_str(), "r");
  char line[64] = {0};
  double numpyMs = py && std::fgets(line, sizeof line, py) ? std::atof(line) : 0;
  if (!py || pclose(py) != 0 || numpyMs <= 0) {
    state.SkipWithError("the numpy side did not run");
    return;
  }
  Result<std::string> bytes = base::ReadFileLimited(base::Join(*dir, "model.onnx"), 1 << 28);
  std::vector<float> input = readFloats(base::Join(*dir, "input.f32"));
  std::vector<float> want = readFloats(base::Join(*dir, "expected.f32"));
  char err[512] = {0};
  zar_onnx_model* m = (*api)->load(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(), err, sizeof err);
  if (!m) {
    state.SkipWithError(err);
    return;
  }
  const int64_t dims[] = {1, 3, 224, 224};
  zar_onnx_tensor in{"input", ZAR_ONNX_FLOAT, 4, dims, input.data()};
  const char* outputs[] = {(*api)->output_name(m, 0)};
  std::vector<float> got;
  auto once = [&] {
    if (!(*api)->run(m, &in, 1, outputs, 1, vision::kRunnerMemoryBytes, keep, &got, nullptr, nullptr, err, sizeof err)) {
      std::fprintf(stderr, "%s\n", err);
      std::abort();
    }
  };
  once();  // warm-up, and the plan
  double runnerMs = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kRuns; ++i) once();
    runnerMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kRuns;
  }
  float diff = 0;
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) diff = std::max(diff, std::fabs(got[i] - want[i]));
  if (got.size() != want.size()) diff = INFINITY;
  (*api)->drop(m);
  (void)base::RemoveAll(*dir);
  state.counters["runner_ms"] = runnerMs;
  state.counters["numpy_ms"] = numpyMs;
  state.counters["ratio"] = runnerMs / numpyMs;
  state.counters["max_diff"] = diff;
}

BENCHMARK(BM_OnnxMobileNetV2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
