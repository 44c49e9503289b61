// The renderer alone, in process, at edge 256 beside `vipsthumbnail` on the same files,
// for profiling the drawing (the README's rows are the server's, from bench/thumbs.sh):
// camera-size JPEGs (4000x3000), large PNGs (4000x3000, the frame of a screenshot or a
// scan), and the JPEGs asked for eight at a time (eight threads beside eight
// vipsthumbnail processes; the threads pass a gate of as many drawings as the engine's,
// the processors up to four). Each
// iteration draws every file both ways, interleaved; the counters give each side's
// time per file in milliseconds and tool/render (above 1: Render is faster), and the
// page faults Render takes per file: on a virtual machine each first touch of fresh
// memory can cost more than the decoding, so a figure that holds whole frames swings
// with the host's load. The decoders' module is loaded before timing starts, as a warm
// server has it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "thumbs/render.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kParallel = 8;

struct Fixture {
  std::string dir;
  std::vector<std::string> jpegs, pngs;

  // Four distinct pictures of each kind, copied to count files.
  void make(const std::string& ext, const std::string& codec, int count, std::vector<std::string>& out) {
    std::string cmd = "cd '" + dir + "' && for i in 0 1 2 3; do ffmpeg -nostdin -v error -y -f lavfi -i "
                      "testsrc2=s=4000x3000 -ss $i -frames:v 1 " + codec + " src$i." + ext +
                      " || exit 1; done && mkdir -p in-" + ext;
    if (system(cmd.c_str()) != 0) abort();
    for (int i = 0; i < count; ++i) {
      std::string to = zar::base::Join(dir, "in-" + ext, "p" + std::to_string(i) + "." + ext);
      std::string cp = "cp '" + zar::base::Join(dir, "src" + std::to_string(i % 4) + "." + ext) + "' '" + to + "'";
      if (system(cp.c_str()) != 0) abort();
      out.push_back(to);
    }
  }

  Fixture() {
    dir = *zar::base::MakeTempDir("zar-thumbs-bench-");
    make("jpg", "-q:v 2", 200, jpegs);
    make("png", "", 40, pngs);
    if (system(("mkdir -p '" + dir + "/out'").c_str()) != 0) abort();
    if (!zar::thumbs::Render(jpegs[0], 256)) abort();
  }
  ~Fixture() { (void)zar::base::RemoveAll(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Page faults of this process so far (the tool runs in children, which are not counted).
long faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt + u.ru_majflt;
}

// The engine's drawing gate: as many drawings at once as processors, at most four.
constexpr std::ptrdiff_t kGateMax = 4;
std::ptrdiff_t gateCapacity() {
  return std::clamp<std::ptrdiff_t>(std::ptrdiff_t(std::thread::hardware_concurrency()), 1, kGateMax);
}

// Draws files on threads, each taking the next file until none is left; at most as
// many draw at once as the engine's gate admits.
bool renderAll(const std::vector<std::string>& files, int threads) {
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  std::counting_semaphore<kGateMax> gate(gateCapacity());
  auto work = [&] {
    for (size_t i; (i = next++) < files.size();) {
      gate.acquire();
      auto r = zar::thumbs::Render(files[i], 256);
      gate.release();
      if (!r) ok = false;
      benchmark::DoNotOptimize(r);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return ok;
}

// Each figure's last milliseconds per file, zar and vipsthumbnail, printed as rows at the end.
std::map<std::string, std::pair<double, double>>& figures() {
  static std::map<std::string, std::pair<double, double>> f;
  return f;
}

// ext: the fixture's files; threads: how many draw at once on each side.
void besideVips(benchmark::State& state, const std::string& ext, int threads) {
  Fixture& f = fixture();
  const std::vector<std::string>& files = ext == "jpg" ? f.jpegs : f.pngs;
  // One vipsthumbnail process per share of the files, so its start is paid once each.
  const std::string tool = "cd '" + f.dir + "' && ls in-" + ext + "/*." + ext + " | xargs -P " +
                           std::to_string(threads) + " -n " + std::to_string((files.size() + threads - 1) / threads) +
                           " vipsthumbnail -s 256 -o '" + f.dir + "/out/%s.jpg[Q=80]'";
  double render_ms = 0, tool_ms = 0;
  long render_faults = 0;
  for (auto _ : state) {
    const long f0 = faults();
    auto t0 = Clock::now();
    if (!renderAll(files, threads)) state.SkipWithError("render failed");
    auto t1 = Clock::now();
    render_faults += faults() - f0;
    if (system(tool.c_str()) != 0) state.SkipWithError("vipsthumbnail failed");
    auto t2 = Clock::now();
    render_ms += ms(t1 - t0);
    tool_ms += ms(t2 - t1);
  }
  const double n = double(state.iterations()) * double(files.size());
  state.counters["render_ms_per_file"] = render_ms / n;
  state.counters["vips_ms_per_file"] = tool_ms / n;
  state.counters["vips/render"] = tool_ms / render_ms;
  state.counters["render_faults_per_file"] = double(render_faults) / n;
  std::string label = std::string(ext == "jpg" ? "JPEG" : "PNG") + " 4000x3000";
  if (threads > 1) label += ", " + std::to_string(threads) + " at once";
  figures()[label] = {render_ms / n, tool_ms / n};
}

void BM_JpegBesideVips(benchmark::State& state) { besideVips(state, "jpg", 1); }
void BM_PngBesideVips(benchmark::State& state) { besideVips(state, "png", 1); }
void BM_JpegEightAtOnceBesideVips(benchmark::State& state) { besideVips(state, "jpg", kParallel); }
BENCHMARK(BM_JpegBesideVips)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PngBesideVips)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JpegEightAtOnceBesideVips)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The form of bench_row in bench/lib.sh.
  for (const auto& [label, f] : figures()) {
    const char* goal = label.find("at once") != std::string::npos ? "<= 1.0x"
                       : label.starts_with("PNG")                  ? "<= 0.9x"
                                                                   : "<= 1.5x";
    std::printf("row | thumbnail %s | %.1f ms | %.1f ms (vipsthumbnail) | %.2fx | %s |\n", label.c_str(), f.first,
                f.second, f.second > 0 ? f.first / f.second : 0, goal);
  }
  return 0;
}
