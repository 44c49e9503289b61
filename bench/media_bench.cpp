// The media engines beside the ffmpeg tool on one fixture: a still (the JPEG frame at
// 5 s, scaled to 1280) beside `ffmpeg -ss 5 -i clip.mp4 -frames:v 1`, and a transcode
// of the whole 10 s clip to VP8 and Opus at 640 beside the same encoding on the
// command line, with the tool's default encoder threads and with one thread as the
// engine uses. Each iteration runs both; the counters give the mean of each in
// milliseconds and tool/engine, the ratio (above 1: the engine is faster than the tool).
// The fixture (10 s, 1280x720, 25 fps, H.264 + AAC) is made with ffmpeg first.
// PDF pages: one page of a 10-page text PDF (made with ps2pdf) and of two manuals Debian
// ships (pdfTeX output with embedded Type 1 fonts) drawn at 150 DPI by the PDF engines
// beside `mutool draw -r 150` on the same file, as raw pixels (PAM for the tool) and as
// PNG (both sides deflate at zlib's default level); the tool's time includes its process
// start. The last lines are one row per figure, with each side's median.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "media/engines.h"
#include "media/pages.h"

namespace media = zar::media;
using Clock = std::chrono::steady_clock;

namespace {

struct Fixture {
  std::string dir;
  std::string clip;
  std::string pdf;

  Fixture() {
    dir = *zar::base::MakeTempDir("zar-media-bench-");
    clip = zar::base::Join(dir, "clip.mp4");
    std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=10:size=1280x720:rate=25 "
                       "-f lavfi -i sine=duration=10 -c:v libx264 -preset veryfast -g 50 -c:a aac -shortest '" +
                       clip + "'";
    if (system(make.c_str()) != 0) abort();
    pdf = zar::base::Join(dir, "doc.pdf");
    std::string ps = "%!PS\n<< /PageSize [612 792] >> setpagedevice\n/Times-Roman findfont 10 scalefont setfont\n"
                     "1 1 10 { pop 0 1 60 { 12 mul 40 exch 40 add moveto "
                     "(The quick brown fox jumps over the lazy dog, again and again and again.) show } for "
                     "100 300 moveto 400 300 lineto 250 600 lineto closepath 0.5 setgray fill 0 setgray showpage } for\n";
    if (!zar::base::WriteFileAtomic(zar::base::Join(dir, "doc.ps"), ps)) abort();
    if (system(("ps2pdf '" + dir + "/doc.ps' '" + pdf + "'").c_str()) != 0) abort();
    // The engine is built before timing starts, as a warm server has it.
    if (!media::For(dir)->StartVideo()) abort();
  }
  ~Fixture() {
    (void)media::Release(dir);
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
  double engine_ms, tool_ms;
};
std::vector<Row>& rows() {
  static std::vector<Row> r;
  return r;
}

// Runs engine() timed by the benchmark and tool() timed beside it, per iteration.
// label, tool_name and goal name the figure's row.
template <class Engine>
void sideBySide(benchmark::State& state, Engine engine, const std::string& tool, const std::string& label,
                const std::string& tool_name, const std::string& goal) {
  std::vector<double> engine_ms, tool_ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    engine();
    auto t1 = Clock::now();
    state.PauseTiming();
    if (system(tool.c_str()) != 0) state.SkipWithError("tool failed");
    auto t2 = Clock::now();
    state.ResumeTiming();
    engine_ms.push_back(ms(t1 - t0));
    tool_ms.push_back(ms(t2 - t1));
  }
  const double engine_med = median(engine_ms), tool_med = median(tool_ms);
  state.counters["engine_ms"] = engine_med;
  state.counters["tool_ms"] = tool_med;
  state.counters["tool/engine"] = engine_med > 0 ? tool_med / engine_med : 0;
  rows().push_back({label, tool_name, goal, engine_med, tool_med});
}

void BM_StillVsFfmpeg(benchmark::State& state) {
  Fixture& f = fixture();
  std::string out = zar::base::Join(f.dir, "tool.jpg");
  sideBySide(
      state,
      [&] {
        auto r = media::VideoFrameJPEGAt(f.dir, f.clip, 1280, 5);
        if (!r) state.SkipWithError(r.error().Message().c_str());
      },
      "ffmpeg -nostdin -v error -y -ss 5 -i '" + f.clip + "' -frames:v 1 -c:v mjpeg '" + out + "'",
      "still at 5 s, 1280", "ffmpeg", "-");
}

// threads: the tool's -threads for the encoder, "" for its default (as many as the
// machine has); the engine's encoder runs on one thread.
void transcode(benchmark::State& state, const std::string& threads) {
  Fixture& f = fixture();
  std::string out = zar::base::Join(f.dir, "tool.webm");
  sideBySide(
      state,
      [&] {
        auto r = media::For(f.dir)->Transcode(zar::base::Context::Background(), f.clip, ".webm", "webm", 640);
        if (!r) state.SkipWithError(r.error().Message().c_str());
      },
      "ffmpeg -nostdin -v error -y -i '" + f.clip +
          "' -filter_complex '[0:v]scale=640:-2[vout];[0:a]anull[aout]' -map '[vout]' -map '[aout]' "
          "-c:v libvpx -deadline realtime -cpu-used 8 " + threads + " -c:a libopus -f webm '" + out + "'",
      "transcode 10 s to VP8/Opus 640" + std::string(threads.empty() ? "" : ", one thread"), "ffmpeg", "-");
}

void BM_Transcode10sVsFfmpeg(benchmark::State& state) { transcode(state, ""); }
void BM_Transcode10sVsFfmpegOneThread(benchmark::State& state) { transcode(state, "-threads 1"); }

constexpr const char* kDebianManual = "/usr/share/doc/libtasn1-doc/libtasn1.pdf";
constexpr const char* kDebianSpec = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";

// Page index of pdf at 150 DPI as raw pixels beside mutool's PAM, or as PNG beside its PNG.
void pdfPage(benchmark::State& state, const std::string& pdf, int index, bool png, const std::string& label) {
  Fixture& f = fixture();
  const std::string tool = "mutool draw -q -r 150 -o '" + f.dir + (png ? "/tool.png' '" : "/tool.pam' '") + pdf +
                           "' " + std::to_string(index + 1);
  sideBySide(
      state,
      [&] {
        if (png) {
          auto r = media::RasterPagePNG(zar::base::Context::Background(), f.dir, pdf, ".pdf", index, 150);
          if (!r) state.SkipWithError(r.error().Message().c_str());
        } else {
          auto r = media::For(f.dir)->PDFPageAt(pdf, index, 150);
          if (!r) state.SkipWithError(r.error().Message().c_str());
        }
      },
      tool, "PDF page 150 dpi, " + label + (png ? ", PNG" : ", pixels"), "mutool draw -r 150", "<= 1.5x");
}

void BM_PDFPage150VsMutool(benchmark::State& state) { pdfPage(state, fixture().pdf, 4, false, "ps2pdf text"); }
void BM_PDFPagePNG150VsMutool(benchmark::State& state) { pdfPage(state, fixture().pdf, 4, true, "ps2pdf text"); }
void BM_PDFManualPage150VsMutool(benchmark::State& state) { pdfPage(state, kDebianManual, 4, false, "libtasn1 manual"); }
void BM_PDFManualPagePNG150VsMutool(benchmark::State& state) {
  pdfPage(state, kDebianManual, 4, true, "libtasn1 manual");
}
void BM_PDFSpecPagePNG150VsMutool(benchmark::State& state) {
  pdfPage(state, kDebianSpec, 1, true, "shared-mime-info spec");
}

BENCHMARK(BM_PDFPage150VsMutool)->Unit(benchmark::kMillisecond)->Iterations(41);
BENCHMARK(BM_PDFPagePNG150VsMutool)->Unit(benchmark::kMillisecond)->Iterations(21);
BENCHMARK(BM_PDFManualPage150VsMutool)->Unit(benchmark::kMillisecond)->Iterations(41);
BENCHMARK(BM_PDFManualPagePNG150VsMutool)->Unit(benchmark::kMillisecond)->Iterations(21);
BENCHMARK(BM_PDFSpecPagePNG150VsMutool)->Unit(benchmark::kMillisecond)->Iterations(21);
BENCHMARK(BM_StillVsFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(21);
BENCHMARK(BM_Transcode10sVsFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Transcode10sVsFfmpegOneThread)->Unit(benchmark::kMillisecond)->Iterations(3);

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
    printf("row | %s | %.1f ms | %.1f ms (%s) | %.2fx | %s |\n", r.label.c_str(), r.engine_ms, r.tool_ms,
           r.tool_name.c_str(), r.tool_ms > 0 ? r.engine_ms / r.tool_ms : 0, r.goal.c_str());
  }
  return 0;
}
