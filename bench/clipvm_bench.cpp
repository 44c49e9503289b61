// The native FFmpeg engine beside the ffmpeg tools on one fixture: a probe beside
// `ffprobe`, and a single poster frame beside `ffmpeg -ss 1.5 -i clip.mp4 -frames:v 1`.
// Each iteration runs both; the counters give the mean of each in milliseconds
// and tool/native, the ratio (above 1: the engine is faster than the tool).
// The fixture (15 s, 1920x1080, 25 fps, H.264 + AAC) is made with ffmpeg first.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "clipvm/clipvm.h"
#include "wasm/fs.h"

namespace cv = zar::clipvm;
using Clock = std::chrono::steady_clock;

namespace {

struct Fixture {
  std::string dir;
  std::string clip;
  std::shared_ptr<cv::Runtime> rt;
  std::string bytes;

  Fixture() {
    dir = *zar::base::MakeTempDir("zar-clipvm-bench-");
    clip = zar::base::Join(dir, "clip.mp4");
    std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=15:size=1920x1080:rate=25 "
                       "-f lavfi -i sine=duration=15 -c:v libx264 -preset veryfast -g 50 -c:a aac -shortest '" +
                       clip + "'";
    if (system(make.c_str()) != 0) abort();
    bytes = *zar::base::ReadFileLimited(clip, size_t(1) << 30);
    auto r = cv::Runtime::New(zar::base::Context::Background(), {cv::WithNativeEngine()});
    if (!r) abort();
    rt = *r;
  }
  ~Fixture() { (void)zar::base::RemoveAll(dir); }

  std::shared_ptr<zar::wasm::MemFs> Tree() const {
    auto tree = std::make_shared<zar::wasm::MemFs>();
    (void)tree->WriteFile("clip.mp4", bytes);
    (void)tree->MkdirAll("zar-frames");
    return tree;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs native() timed by the benchmark and tool() timed beside it, per iteration.
template <class Native>
void sideBySide(benchmark::State& state, Native native, const std::string& tool) {
  double native_ms = 0, tool_ms = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    native();
    auto t1 = Clock::now();
    state.PauseTiming();
    if (system(tool.c_str()) != 0) state.SkipWithError("tool failed");
    auto t2 = Clock::now();
    state.ResumeTiming();
    native_ms += ms(t1 - t0);
    tool_ms += ms(t2 - t1);
  }
  double n = double(state.iterations());
  state.counters["native_ms"] = native_ms / n;
  state.counters["tool_ms"] = tool_ms / n;
  state.counters["tool/native"] = native_ms > 0 ? tool_ms / native_ms : 0;
}

void BM_ProbeVsFfprobe(benchmark::State& state) {
  Fixture& f = fixture();
  auto tree = f.Tree();
  sideBySide(
      state,
      [&] {
        auto p = f.rt->ProbeInput(zar::base::Context::Background(), tree, cv::Input{.Path = "clip.mp4"});
        if (!p) state.SkipWithError(p.error().Message().c_str());
      },
      "ffprobe -v error -show_format -show_streams -of json '" + f.clip + "' >/dev/null");
}

void BM_FrameVsFfmpegFramesV1(benchmark::State& state) {
  Fixture& f = fixture();
  cv::Command one;
  one.Inputs.push_back(cv::Input{.Path = "clip.mp4", .Seek = cv::Seek{1.5, "fast"}});
  one.Filter = "[0:v]trim=end_frame=1,scale=512:-2[vout]";
  one.Outputs.push_back(cv::Output{.Path = "zar-frames/%02d.jpg", .Map = {"[vout]"}, .VideoCodec = "mjpeg"});
  std::string out = zar::base::Join(f.dir, "tool.jpg");
  sideBySide(
      state,
      [&] {
        auto r = f.rt->RunJob(zar::base::Context::Background(), f.Tree(), one);
        if (!r || r->ExitCode != 0) state.SkipWithError("frame job failed");
      },
      "ffmpeg -nostdin -v error -y -ss 1.5 -i '" + f.clip + "' -frames:v 1 -vf scale=512:-2 '" + out + "'");
}

void BM_PosterVsFfmpegThumbnail(benchmark::State& state) {
  Fixture& f = fixture();
  cv::Command poster;
  poster.Inputs.push_back(cv::Input{.Path = "clip.mp4", .Seek = cv::Seek{1.5, "fast"}});
  poster.Filter = "[0:v]trim=end_frame=25,thumbnail=n=25,scale=512:-2[vout]";
  poster.Outputs.push_back(cv::Output{.Path = "zar-frames/%02d.jpg", .Map = {"[vout]"}, .VideoCodec = "mjpeg"});
  std::string out = zar::base::Join(f.dir, "poster.jpg");
  sideBySide(
      state,
      [&] {
        auto r = f.rt->RunJob(zar::base::Context::Background(), f.Tree(), poster);
        if (!r || r->ExitCode != 0) state.SkipWithError("poster job failed");
      },
      "ffmpeg -nostdin -v error -y -ss 1.5 -i '" + f.clip +
          "' -vf trim=end_frame=25,thumbnail=n=25,scale=512:-2 -frames:v 1 '" + out + "'");
}

BENCHMARK(BM_ProbeVsFfprobe)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FrameVsFfmpegFramesV1)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_PosterVsFfmpegThumbnail)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
