// The native ONNX runner beside numpy on one MobileNetV2-shaped graph (random weights,
// 1 x 3 x 224 x 224, written by bench/onnx_bench.py with the onnx package), in the
// same run and environment (OPENBLAS_* as the machine sets them): 50 inferences each,
// the runner through the module's table, numpy by im2col and matmul on OpenBLAS
// (numpy leaves each product's threads to the library; the runner spreads only the
// products large enough to pay for waking them, over the cores the machine has idle).
// Reported: milliseconds per inference of both, their ratio (goal: at most 1.0) and
// the largest difference between the two outputs (goal: within 1e-4). Beside them,
// onnxruntime-node (bench/onnx_peer.mjs) on the same file and input, its rounds taking
// turns with the runner's, each side's round after untimed calls of its own (the
// runner's for longer than it takes to read the machine's idle cores again, so that the
// peer's threads are not taken for other load): ort_ratio (goal: at most 1.2), with
// both sides' processor time per inference and the load average at the start and the
// end. The same for the
// two towers of an image-text graph (bench/onnx_clip_bench.py), the sides taking turns
// in rounds. OPENBLAS_NUM_THREADS=1 puts every side on one thread each.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "vision/native.h"

namespace {

using namespace zar;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 50;

// The rounds each side's calls of a case are cut into, the sides taking turns
// (which one goes first alternates), so that a change in the machine's load meets both.
constexpr int kRounds = 5;

// How long the runner's untimed calls before each of its rounds last: longer than the
// quarter second over which it reads the machine's idle cores.
constexpr std::chrono::milliseconds kSettle{400};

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

// Runs the numpy side, script, into the temporary folder *dir: the milliseconds per
// call it prints, one a line, all above 0; empty (and the benchmark skipped) when the
// table or the script cannot run.
std::vector<double> numpySide(benchmark::State& state, const char* script, std::string* dir) {
  Result<const zar_vision_native*> api = vision::NativeTable();
  if (!api) {
    state.SkipWithError(api.error().Message().c_str());
    return {};
  }
  Result<std::string> made = base::MakeTempDir("zar-onnx-bench-");
  if (!made) std::abort();
  *dir = *made;
  std::string cmd = std::string("/usr/bin/python3 " ZAR_SOURCE_DIR "/bench/") + script + " " ZAR_SOURCE_DIR " " + *dir +
                    " " + std::to_string(kRuns);
  FILE* py = popen(cmd.c_str(), "r");
  std::vector<double> ms;
  char line[64] = {0};
  while (py && std::fgets(line, sizeof line, py)) ms.push_back(std::atof(line));
  bool ok = py && pclose(py) == 0 && !ms.empty();
  for (double v : ms) ok = ok && v > 0;
  if (!ok) {
    state.SkipWithError("the numpy side did not run");
    return {};
  }
  return ms;
}

std::string readAll(const std::string& path) {
  Result<std::string> b = base::ReadFileLimited(path, 1 << 28);
  return b ? *b : std::string();
}

double cpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A peer process that answers rounds of calls of a named case, so that its rounds can
// alternate with the runner's: the numpy side of the image-text case
// (bench/onnx_clip_bench.py), and onnxruntime-node (bench/onnx_peer.mjs) for both cases.
struct Peer {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;

  // Starts argv[0] with argv and waits for its "ready".
  bool start(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to = fdopen(in[1], "w");
    from = fdopen(out[0], "r");
    char line[64] = {0};
    return pid > 0 && from && to && std::fgets(line, sizeof line, from) && std::strncmp(line, "ready", 5) == 0;
  }
  // Milliseconds per call of runs calls of a case, wall-clock and processor; zeros when
  // the peer did not answer.
  std::pair<double, double> round(const char* name, int runs) {
    std::fprintf(to, "%s %d\n", name, runs);
    std::fflush(to);
    char line[64] = {0};
    double wall = 0, cpu = 0;
    if (!std::fgets(line, sizeof line, from) || std::sscanf(line, "%lf %lf", &wall, &cpu) != 2) return {0, 0};
    return {wall, cpu};
  }
  bool stop() {
    if (to) std::fclose(to);
    if (from) std::fclose(from);
    to = from = nullptr;
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

// onnxruntime-node on the model and inputs in dir (kind "classifier" or "clip"), from
// the benchmarks' npm folder that scripts/deps.sh --bench fills; false when it is not
// there or does not start.
bool startOrt(Peer* peer, const std::string& dir, const char* kind) {
  std::string modules = ZAR_BENCH_NPM "/node_modules";
  if (access((modules + "/onnxruntime-node/package.json").c_str(), R_OK) != 0) {
    std::fprintf(stderr, "onnxruntime-node is not installed under %s (scripts/deps.sh --bench)\n", modules.c_str());
    return false;
  }
  std::string node = access("/usr/bin/node", X_OK) == 0 ? "/usr/bin/node" : "/usr/local/bin/node";
  return peer->start({node, ZAR_SOURCE_DIR "/bench/onnx_peer.mjs", modules, dir, kind});
}


void BM_OnnxMobileNetV2(benchmark::State& state) {
  std::string folder;
  std::vector<double> numpy = numpySide(state, "onnx_bench.py", &folder);
  if (numpy.empty()) return;
  double loadStart = 0, loadEnd = 0;
  (void)getloadavg(&loadStart, 1);
  Result<const zar_vision_native*> table = vision::NativeTable();
  const zar_vision_native* const* api = &*table;
  double numpyMs = numpy[0];
  Result<std::string> bytes = base::ReadFileLimited(base::Join(folder, "model.onnx"), 1 << 28);
  std::vector<float> input = readFloats(base::Join(folder, "input.f32"));
  std::vector<float> want = readFloats(base::Join(folder, "expected.f32"));
  char err[512] = {0};
  zar_onnx_model* m = (*api)->load(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(), err, sizeof err);
  if (!m) {
    state.SkipWithError(err);
    return;
  }
  Peer ort;
  bool haveOrt = startOrt(&ort, folder, "classifier");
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
  double runnerMs = 0, runnerCpuMs = 0, ortMs = 0, ortCpuMs = 0;
  for (auto _ : state) {
    // Rounds taking turns with onnxruntime-node, which one goes first alternating.
    const int per = kRuns / kRounds;
    for (int r = 0; r < kRounds; ++r) {
      auto peer = [&] {
        if (!haveOrt) return;
        // Untimed calls first for the peer too, so that both sides start a round warm.
        (void)ort.round("classifier", per);
        auto [wall, cpu] = ort.round("classifier", per);
        ortMs += wall / kRounds;
        ortCpuMs += cpu / kRounds;
      };
      if (r % 2 == 0) peer();
      // The runner sizes its products by the cores the machine left idle over the last
      // quarter second; untimed calls for longer than that first, so that the peer's
      // round just ended is not taken for the machine's load.
      for (Clock::time_point settle = Clock::now(); Clock::now() - settle < kSettle;) once();
      double cpu = cpuMs();
      Clock::time_point start = Clock::now();
      for (int i = 0; i < per; ++i) once();
      runnerMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count() / per / kRounds;
      runnerCpuMs += (cpuMs() - cpu) / per / kRounds;
      if (r % 2 == 1) peer();
    }
  }
  (void)getloadavg(&loadEnd, 1);
  if (haveOrt && (!ort.stop() || ortMs <= 0)) {
    std::fprintf(stderr, "onnxruntime-node did not time the classifier\n");
    haveOrt = false;
  }
  float diff = 0;
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) diff = std::max(diff, std::fabs(got[i] - want[i]));
  if (got.size() != want.size()) diff = INFINITY;
  (*api)->drop(m);
  (void)base::RemoveAll(folder);
  state.counters["runner_ms"] = runnerMs;
  state.counters["runner_cpu_ms"] = runnerCpuMs;
  state.counters["numpy_ms"] = numpyMs;
  state.counters["ratio"] = runnerMs / numpyMs;
  if (haveOrt) {
    state.counters["ort_ms"] = ortMs;
    state.counters["ort_cpu_ms"] = ortCpuMs;
    state.counters["ort_ratio"] = runnerMs / ortMs;
    // The table row bench/speed.sh gathers, naming the thread count both sides were held to.
    const char* held = std::getenv("OPENBLAS_NUM_THREADS");
    std::string threads = held && *held ? std::string(", OPENBLAS_NUM_THREADS=") + held : std::string();
    std::printf("row | ONNX classifier, MobileNetV2 shape, 1 x 3 x 224 x 224, %d runs%s (load %.1f to %.1f) | %.1f ms | "
                "%.1f ms (onnxruntime-node) | %.2fx | <= 1.2x |\n",
                kRuns, threads.c_str(), loadStart, loadEnd, runnerMs, ortMs, runnerMs / ortMs);
  }
  state.counters["max_diff"] = diff;
  state.counters["load_start"] = loadStart;
  state.counters["load_end"] = loadEnd;
}

BENCHMARK(BM_OnnxMobileNetV2)->Iterations(1)->Unit(benchmark::kMillisecond);

// The image-text graph of the "tinyclip" size class: the text tower alone (what each
// meaning-search query costs) and the image tower alone (what each image of a build
// costs), each query sending all three inputs as the encoders do. Beside the
// wall-clock figures, the processor time per call of each side (the runner's process,
// its workers included, and numpy's), which a shared machine disturbs less, and the
// one-minute load average at the start and the end.
void BM_OnnxClipTowers(benchmark::State& state) {
  Result<const zar_vision_native*> table = vision::NativeTable();
  if (!table) {
    state.SkipWithError(table.error().Message().c_str());
    return;
  }
  const zar_vision_native* const* api = &*table;
  Result<std::string> made = base::MakeTempDir("zar-onnx-bench-");
  if (!made) std::abort();
  std::string folder = *made;
  double loadStart = 0, loadEnd = 0;
  (void)getloadavg(&loadStart, 1);
  Peer numpy;
  if (!numpy.start({"/usr/bin/python3", ZAR_SOURCE_DIR "/bench/onnx_clip_bench.py", ZAR_SOURCE_DIR, folder})) {
    numpy.stop();
    (void)base::RemoveAll(folder);
    state.SkipWithError("the numpy side did not run");
    return;
  }
  Peer ort;
  bool haveOrt = startOrt(&ort, folder, "clip");
  std::string bytes = readAll(base::Join(folder, "model.onnx"));
  std::string ids = readAll(base::Join(folder, "input_ids.i64")), mask = readAll(base::Join(folder, "attention_mask.i64"));
  std::vector<float> pixels = readFloats(base::Join(folder, "pixel_values.f32"));
  std::vector<float> zeros(pixels.size(), 0.0f);
  std::vector<int64_t> noIds(77, 0), ones(77, 1);
  char err[512] = {0};
  zar_onnx_model* m = (*api)->load(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), err, sizeof err);
  if (!m) {
    numpy.stop();
    if (haveOrt) ort.stop();
    (void)base::RemoveAll(folder);
    state.SkipWithError(err);
    return;
  }
  const int64_t tokenDims[] = {1, 77}, imageDims[] = {1, 3, 224, 224};
  zar_onnx_tensor text[] = {{"input_ids", ZAR_ONNX_INT64, 2, tokenDims, ids.data()},
                            {"pixel_values", ZAR_ONNX_FLOAT, 4, imageDims, zeros.data()},
                            {"attention_mask", ZAR_ONNX_INT64, 2, tokenDims, mask.data()}};
  zar_onnx_tensor image[] = {{"input_ids", ZAR_ONNX_INT64, 2, tokenDims, noIds.data()},
                             {"pixel_values", ZAR_ONNX_FLOAT, 4, imageDims, pixels.data()},
                             {"attention_mask", ZAR_ONNX_INT64, 2, tokenDims, ones.data()}};
  std::vector<float> got;
  struct Figures {
    double ms = 0, cpuMs = 0, numpyMs = 0, numpyCpuMs = 0, ortMs = 0, ortCpuMs = 0;
    float diff = 0;
  };
  auto timeTower = [&](zar_onnx_tensor* in, const char* output, const char* tower) {
    const char* outputs[] = {output};
    auto once = [&] {
      if (!(*api)->run(m, in, 3, outputs, 1, vision::kRunnerMemoryBytes, keep, &got, nullptr, nullptr, err,
                       sizeof err)) {
        std::fprintf(stderr, "%s\n", err);
        std::abort();
      }
    };
    once();  // warm-up, and the plan
    Figures f;
    const int per = kRuns / kRounds;
    for (int r = 0; r < kRounds; ++r) {
      auto peer = [&] {
        auto [wall, cpu] = numpy.round(tower, per);
        f.numpyMs += wall / kRounds;
        f.numpyCpuMs += cpu / kRounds;
        if (!haveOrt) return;
        auto [ortWall, ortCpu] = ort.round(tower, per);
        f.ortMs += ortWall / kRounds;
        f.ortCpuMs += ortCpu / kRounds;
      };
      if (r % 2 == 0) peer();
      double cpu = cpuMs();
      Clock::time_point start = Clock::now();
      for (int i = 0; i < per; ++i) once();
      f.ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count() / per / kRounds;
      f.cpuMs += (cpuMs() - cpu) / per / kRounds;
      if (r % 2 == 1) peer();
    }
    std::vector<float> want = readFloats(base::Join(folder, std::string(output) + ".f32"));
    f.diff = got.size() == want.size() ? 0 : INFINITY;
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) f.diff = std::max(f.diff, std::fabs(got[i] - want[i]));
    return f;
  };
  Figures t, i;
  for (auto _ : state) {
    t = timeTower(text, "text_embeds", "text");
    i = timeTower(image, "image_embeds", "image");
  }
  (*api)->drop(m);
  if (haveOrt && (!ort.stop() || t.ortMs <= 0 || i.ortMs <= 0)) {
    std::fprintf(stderr, "onnxruntime-node did not time both towers\n");
    haveOrt = false;
  }
  bool peerOk = numpy.stop() && t.numpyMs > 0 && i.numpyMs > 0;
  (void)base::RemoveAll(folder);
  if (!peerOk) {
    state.SkipWithError("the numpy side did not time both towers");
    return;
  }
  (void)getloadavg(&loadEnd, 1);
  for (auto [name, f] : {std::pair{"text", t}, std::pair{"image", i}}) {
    std::string p = name;
    state.counters[p + "_ms"] = f.ms;
    state.counters[p + "_numpy_ms"] = f.numpyMs;
    state.counters[p + "_ratio"] = f.ms / f.numpyMs;
    state.counters[p + "_cpu_ms"] = f.cpuMs;
    state.counters[p + "_numpy_cpu_ms"] = f.numpyCpuMs;
    state.counters[p + "_cpu_ratio"] = f.cpuMs / f.numpyCpuMs;
    state.counters[p + "_max_diff"] = f.diff;
    if (haveOrt) {
      state.counters[p + "_ort_ms"] = f.ortMs;
      state.counters[p + "_ort_cpu_ms"] = f.ortCpuMs;
      state.counters[p + "_ort_ratio"] = f.ms / f.ortMs;
    }
  }
  state.counters["load_start"] = loadStart;
  state.counters["load_end"] = loadEnd;
}

BENCHMARK(BM_OnnxClipTowers)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
