// Conversion runs beside the tools that do the same on the same files: a 2000x1500 PNG
// (with an alpha channel, so the run lays it on white) to JPEG at quality 90 beside
// `vips copy x.png y.jpg[Q=90]`, and a 4000x3000 JPEG to WebP beside `cwebp` at its
// defaults (quality 75, as the FFmpeg engine's libwebp encoder). Each iteration runs
// both; the counters give the mean of each in milliseconds and tool/run (above 1: the
// run is faster). The tools' times include their process start; the run's engines are
// built before timing starts, as a warm server has them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "convert/run.h"
#include "media/engines.h"

namespace convert = zar::convert;
using Clock = std::chrono::steady_clock;

namespace {

struct Fixture {
  std::string dir, png, jpeg;

  Fixture() {
    dir = *zar::base::MakeTempDir("zar-convert-bench-");
    png = zar::base::Join(dir, "photo.png");
    jpeg = zar::base::Join(dir, "photo.jpg");
    std::string make = "cd '" + dir +
                       "' && ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=2000x1500 -frames:v 1 -pix_fmt rgba "
                       "photo.png && ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=4000x3000 -frames:v 1 "
                       "-q:v 2 photo.jpg";
    if (system(make.c_str()) != 0) abort();
    if (!zar::media::For(dir)->StartVideo()) abort();
    // One run of each first, so the modules are loaded before timing.
    if (!convert::Run(zar::base::Context::Background(), dir, png, "jpeg", {})) abort();
    if (!convert::Run(zar::base::Context::Background(), dir, jpeg, "webp", {})) abort();
  }
  ~Fixture() {
    (void)zar::media::Release(dir);
    (void)zar::base::RemoveAll(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void sideBySide(benchmark::State& state, const std::string& source, const char* to, const std::string& tool) {
  Fixture& f = fixture();
  double run_ms = 0, tool_ms = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = convert::Run(zar::base::Context::Background(), f.dir, source, to, {});
    auto t1 = Clock::now();
    if (!r) state.SkipWithError(r.error().Message().c_str());
    state.PauseTiming();
    if (system(tool.c_str()) != 0) state.SkipWithError("tool failed");
    auto t2 = Clock::now();
    state.ResumeTiming();
    run_ms += ms(t1 - t0);
    tool_ms += ms(t2 - t1);
  }
  double n = double(state.iterations());
  state.counters["run_ms"] = run_ms / n;
  state.counters["tool_ms"] = tool_ms / n;
  state.counters["tool/run"] = run_ms > 0 ? tool_ms / run_ms : 0;
}

void BM_PNGToJPEGVsVips(benchmark::State& state) {
  Fixture& f = fixture();
  sideBySide(state, f.png, "jpeg", "vips copy '" + f.png + "' '" + f.dir + "/tool.jpg[Q=90]'");
}

void BM_JPEG4000ToWebPVsCwebp(benchmark::State& state) {
  Fixture& f = fixture();
  sideBySide(state, f.jpeg, "webp", "cwebp -quiet '" + f.jpeg + "' -o '" + f.dir + "/tool.webp'");
}

BENCHMARK(BM_PNGToJPEGVsVips)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_JPEG4000ToWebPVsCwebp)->Unit(benchmark::kMillisecond)->MinTime(5);

}  // namespace
