// Thumbnails at edge 256 of 200 camera-size JPEGs (4000x3000) beside `vipsthumbnail`
// on the same files (one process for all 200, so its start is paid once). Each
// iteration draws all 200 both ways; the counters give each side's time per file in
// milliseconds and tool/render (above 1: Render is faster). The decoders' module is
// loaded before timing starts, as a warm server has it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "thumbs/render.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 200;

struct Fixture {
  std::string dir;
  std::vector<std::string> files;

  Fixture() {
    dir = *zar::base::MakeTempDir("zar-thumbs-bench-");
    // Four distinct pictures, copied to 200 files.
    std::string make = "cd '" + dir + "' && for i in 0 1 2 3; do ffmpeg -nostdin -v error -y -f lavfi -i "
                       "testsrc2=s=4000x3000 -ss $i -frames:v 1 -q:v 2 src$i.jpg || exit 1; done && mkdir in out";
    if (system(make.c_str()) != 0) abort();
    for (int i = 0; i < kFiles; ++i) {
      std::string to = zar::base::Join(dir, "in", "p" + std::to_string(i) + ".jpg");
      std::string cp = "cp '" + zar::base::Join(dir, "src" + std::to_string(i % 4) + ".jpg") + "' '" + to + "'";
      if (system(cp.c_str()) != 0) abort();
      files.push_back(to);
    }
    if (!zar::thumbs::Render(files[0], 256)) abort();
  }
  ~Fixture() { (void)zar::base::RemoveAll(dir); }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_ThumbsBesideVips(benchmark::State& state) {
  static Fixture f;
  const std::string tool = "cd '" + f.dir + "' && vipsthumbnail -s 256 -o '" + f.dir + "/out/%s.jpg[Q=80]' in/*.jpg";
  double render_ms = 0, tool_ms = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (const std::string& p : f.files) {
      auto r = zar::thumbs::Render(p, 256);
      if (!r) state.SkipWithError("render failed");
      benchmark::DoNotOptimize(r);
    }
    auto t1 = Clock::now();
    if (system(tool.c_str()) != 0) state.SkipWithError("vipsthumbnail failed");
    auto t2 = Clock::now();
    render_ms += ms(t1 - t0);
    tool_ms += ms(t2 - t1);
  }
  const double n = double(state.iterations()) * kFiles;
  state.counters["render_ms_per_file"] = render_ms / n;
  state.counters["vips_ms_per_file"] = tool_ms / n;
  state.counters["vips/render"] = tool_ms / render_ms;
}
BENCHMARK(BM_ThumbsBesideVips)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
