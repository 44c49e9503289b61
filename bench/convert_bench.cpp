// Conversion runs beside the tools that do the same on the same files, interleaved in
// one run: a 2000x1500 PNG (with an alpha channel, so the run lays it on white) to JPEG
// at quality 90 beside `vips copy x.png y.jpg[Q=90]`; a 4000x3000 JPEG to WebP beside
// `cwebp`; and PNGs to WebP beside `cwebp -q 75`: two that Debian ships (a 2100x2100
// chart, RGB, and a 2100x2100 one with an alpha channel), a 4000x3000 test card and a
// 4000x3000 photo-like picture (noise on a gradient); and a page of a manual Debian
// ships to PNG at 150 DPI beside `mutool draw -r 150`. Both WebP sides use libwebp at
// quality 75, method 4, lossy with lossless alpha. These are in-process timings of the
// conversion run alone (`bench/convert_cli.sh` times the whole command, and the README's
// rows come from it). The counters give each side's median in milliseconds and tool/run
// (above 1: the run is faster); the last lines are one row per figure. The tools' times
// include their process start; the run's engines are built before timing starts, as a
// warm server has them.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "convert/run.h"
#include "media/engines.h"

namespace convert = zar::convert;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDebianChart = "/usr/share/doc/nodejs/contributing/doc_img/scatter-plot.png";
constexpr const char* kDebianChartAlpha = "/usr/share/doc/nodejs/contributing/doc_img/compare-boxplot.png";
constexpr const char* kDebianManual = "/usr/share/doc/libtasn1-doc/libtasn1.pdf";

struct Fixture {
  std::string dir, png, jpeg, card, photo;

  Fixture() {
    dir = *zar::base::MakeTempDir("zar-convert-bench-");
    png = zar::base::Join(dir, "photo.png");
    jpeg = zar::base::Join(dir, "photo.jpg");
    card = zar::base::Join(dir, "card.png");
    photo = zar::base::Join(dir, "noise.png");
    std::string make =
        "cd '" + dir +
        "' && ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=2000x1500 -frames:v 1 -pix_fmt rgba "
        "photo.png && ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=4000x3000 -frames:v 1 "
        "-q:v 2 photo.jpg && ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=4000x3000 -frames:v 1 card.png"
        " && ffmpeg -nostdin -v error -y -f lavfi -i 'gradients=s=4000x3000:c0=0x203060:c1=0xe0c090:x0=0:y0=0:"
        "x1=4000:y1=3000,format=rgb24,noise=alls=24:allf=u' -frames:v 1 noise.png";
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

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Row {
  std::string label, tool_name, goal;
  double run_ms, tool_ms;
};
std::vector<Row>& rows() {
  static std::vector<Row> r;
  return r;
}

void sideBySide(benchmark::State& state, const std::string& source, const char* to, const std::string& tool,
                const std::string& label, const std::string& tool_name, const std::string& goal,
                convert::Options opts = {}) {
  Fixture& f = fixture();
  std::vector<double> run_ms, tool_ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = convert::Run(zar::base::Context::Background(), f.dir, source, to, opts);
    auto t1 = Clock::now();
    if (!r) state.SkipWithError(r.error().Message().c_str());
    state.PauseTiming();
    if (system(tool.c_str()) != 0) state.SkipWithError("tool failed");
    auto t2 = Clock::now();
    state.ResumeTiming();
    run_ms.push_back(ms(t1 - t0));
    tool_ms.push_back(ms(t2 - t1));
  }
  const double run = median(run_ms), other = median(tool_ms);
  state.counters["run_ms"] = run;
  state.counters["tool_ms"] = other;
  state.counters["tool/run"] = run > 0 ? other / run : 0;
  rows().push_back({label, tool_name, goal, run, other});
}

void toWebP(benchmark::State& state, const std::string& source, const std::string& label) {
  Fixture& f = fixture();
  sideBySide(state, source, "webp", "cwebp -quiet -q 75 '" + source + "' -o '" + f.dir + "/tool.webp'",
             "PNG to WebP, " + label, "cwebp -q 75", "<= 1.2x");
}

void BM_PNGToJPEGVsVips(benchmark::State& state) {
  Fixture& f = fixture();
  sideBySide(state, f.png, "jpeg", "vips copy '" + f.png + "' '" + f.dir + "/tool.jpg[Q=90]'",
             "PNG to JPEG, 2000x1500 RGBA", "vips copy", "-");
}

void BM_JPEG4000ToWebPVsCwebp(benchmark::State& state) {
  Fixture& f = fixture();
  sideBySide(state, f.jpeg, "webp", "cwebp -quiet '" + f.jpeg + "' -o '" + f.dir + "/tool.webp'",
             "JPEG to WebP, 4000x3000", "cwebp", "-");
}

// Page 5 of a manual Debian ships to PNG at 150 DPI, beside mutool's PNG of that page.
void BM_PDFPageToPNGVsMutool(benchmark::State& state) {
  Fixture& f = fixture();
  sideBySide(state, kDebianManual, "png",
             "mutool draw -q -r 150 -o '" + f.dir + "/tool.png' '" + std::string(kDebianManual) + "' 5",
             "PDF page to PNG 150 dpi, libtasn1 manual", "mutool draw -r 150", "<= 1.5x",
             convert::Options{.Page = 5, .DPI = 150});
}

void BM_PNGChartToWebPVsCwebp(benchmark::State& state) { toWebP(state, kDebianChart, "Debian chart 2100x2100 RGB"); }
void BM_PNGChartAlphaToWebPVsCwebp(benchmark::State& state) {
  toWebP(state, kDebianChartAlpha, "Debian chart 2100x2100 RGBA");
}
void BM_PNGCardToWebPVsCwebp(benchmark::State& state) { toWebP(state, fixture().card, "test card 4000x3000"); }
void BM_PNGPhotoToWebPVsCwebp(benchmark::State& state) { toWebP(state, fixture().photo, "photo-like 4000x3000"); }

BENCHMARK(BM_PNGToJPEGVsVips)->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_JPEG4000ToWebPVsCwebp)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_PDFPageToPNGVsMutool)->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_PNGChartToWebPVsCwebp)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_PNGChartAlphaToWebPVsCwebp)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_PNGCardToWebPVsCwebp)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_PNGPhotoToWebPVsCwebp)->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  FILE* load = fopen("/proc/loadavg", "r");
  char avg[128] = "?\n";
  if (load) {
    if (!fgets(avg, sizeof avg, load)) avg[0] = 0;
    fclose(load);
  }
  printf("load average: %s", avg);
  for (const Row& r : rows()) {
    printf("row | %s | %.1f ms | %.1f ms (%s) | %.2fx | %s |\n", r.label.c_str(), r.run_ms, r.tool_ms,
           r.tool_name.c_str(), r.tool_ms > 0 ? r.run_ms / r.tool_ms : 0, r.goal.c_str());
  }
  return 0;
}
