// Two figures of the vision package. The cost of the vision framing: 200 CLIP requests (ZYRVIN02, 603,469 bytes each:
// "input_ids" and "attention_mask" int64 1 x 77, "pixel_values" float32 1 x 3 x 224 x 224)
// written onto an in-memory pipe that a native reader thread drains, beside a memcpy of
// the same request bytes, in the same run. Reported: microseconds per request for both,
// their ratio, and the largest allocation the framing made while writing (it builds no
// copy of a request, so that stays far below one request's size). And the image side of
// a CLIP query: DecodeRaster then CLIPTensor for 12-megapixel JPEGs (4000x3000) and
// 2-megapixel PNGs (1920x1080), beside `vipsthumbnail --size 224x224 --smartcrop centre`
// (one process per batch, so its start is paid once) on the same files in the same run;
// milliseconds per image for both. The decoder decodes at full size, where vipsthumbnail
// shrinks while it loads.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/fsutil.h"
#include "vision/clip.h"
#include "vision/framing.h"
#include "vision/raster.h"
#include "wasm/streams.h"

// The replaced operator new allocates with malloc, so freeing with free is the match;
// g++ sees only the standard pairing once the library's allocations are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<bool> g_track{false};
std::atomic<size_t> g_largest{0};

}  // namespace

void* operator new(size_t n) {
  if (g_track.load(std::memory_order_relaxed)) {
    size_t cur = g_largest.load(std::memory_order_relaxed);
    while (n > cur && !g_largest.compare_exchange_weak(cur, n)) {
    }
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace zar;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 200;

std::vector<vision::Tensor> clipInputs() {
  std::vector<vision::Tensor> in(3);
  in[0] = vision::Tensor{"input_ids", {1, 77}, {}, std::vector<int64_t>(77, 49406), true};
  in[1] = vision::Tensor{"pixel_values", {1, 3, 224, 224}, std::vector<float>(size_t{3} * 224 * 224, 0.5f)};
  in[2] = vision::Tensor{"attention_mask", {1, 77}, {}, std::vector<int64_t>(77, 1), true};
  return in;
}

// A thread that reads the pipe to its end, as a guest would.
std::jthread drain(wasm::Pipe& pipe) {
  std::vector<uint8_t> buffer(1 << 16);  // made here, before allocations count
  return std::jthread([&pipe, buf = std::move(buffer)]() mutable {
    for (;;) {
      Result<size_t> n = pipe.Read(buf);
      if (!n || *n == 0) return;
      benchmark::DoNotOptimize(buf.data());
    }
  });
}

void BM_VisionFraming(benchmark::State& state) {
  std::vector<vision::Tensor> inputs = clipInputs();
  wasm::Buffer encoded;
  if (!vision::writeRequestNamed(encoded, "model.onnx", "text_embeds", inputs)) std::abort();
  const std::string whole = encoded.Text();
  const size_t size = whole.size();
  std::vector<char> dst(size);
  std::vector<double> framing_us, copy_us, raw_us;
  size_t largest = 0;
  for (auto _ : state) {
    wasm::Pipe pipe;
    // Filled once before the reader starts, the pipe's ring has its full size before
    // allocations count.
    if (!pipe.Write(std::string(1 << 20, '\0'))) std::abort();
    std::jthread reader = drain(pipe);
    g_largest = 0;
    g_track = true;
    auto t0 = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
      if (!vision::writeRequestNamed(pipe, "model.onnx", "text_embeds", inputs, [] { return std::optional<Error>(); }))
        std::abort();
    }
    auto t1 = Clock::now();
    g_track = false;
    largest = std::max(largest, g_largest.load());
    pipe.CloseWrite();
    reader.join();

    // The same bytes, already encoded, onto a pipe of their own: what the pipe costs.
    wasm::Pipe raw_pipe;
    if (!raw_pipe.Write(std::string(1 << 20, '\0'))) std::abort();
    std::jthread raw_reader = drain(raw_pipe);
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(whole.data()), size);
    auto r0 = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
      if (!raw_pipe.Write(bytes, [] { return std::optional<Error>(); })) std::abort();
    }
    auto r1 = Clock::now();
    raw_pipe.CloseWrite();
    raw_reader.join();

    auto t2 = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
      std::memcpy(dst.data(), whole.data(), size);
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
    }
    auto t3 = Clock::now();
    framing_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / kRequests);
    copy_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count() / kRequests);
    raw_us.push_back(std::chrono::duration<double, std::micro>(r1 - r0).count() / kRequests);
  }
  // Medians: the pipe's reader is a thread of its own, which a busy machine delays.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["request_bytes"] = double(size);
  state.counters["framing_us_per_request"] = median(framing_us);
  state.counters["memcpy_us_per_request"] = median(copy_us);
  state.counters["encoded_bytes_onto_pipe_us_per_request"] = median(raw_us);
  state.counters["ratio"] = median(framing_us) / median(copy_us);
  state.counters["largest_allocation_bytes"] = double(largest);
}
BENCHMARK(BM_VisionFraming)->Iterations(9)->Unit(benchmark::kMillisecond);

// Four distinct pictures of each kind, each copied to count files.
struct PrepFixture {
  std::string dir;
  std::vector<std::string> jpegs, pngs;

  void make(const std::string& ext, const std::string& size, const std::string& codec, int count,
            std::vector<std::string>& out) {
    std::string cmd = "cd '" + dir + "' && for i in 0 1 2 3; do ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=" +
                      size + " -ss $i -frames:v 1 " + codec + " src$i." + ext + " || exit 1; done";
    if (std::system(cmd.c_str()) != 0) std::abort();
    for (int i = 0; i < count; ++i) {
      std::string to = dir + "/in-" + ext + "-" + std::to_string(i) + "." + ext;
      std::string cp = "cp '" + dir + "/src" + std::to_string(i % 4) + "." + ext + "' '" + to + "'";
      if (std::system(cp.c_str()) != 0) std::abort();
      out.push_back(to);
    }
  }
  PrepFixture() {
    dir = *base::MakeTempDir("zar-vision-bench-prep-");
    make("jpg", "4000x3000", "-q:v 2", 12, jpegs);
    make("png", "1920x1080", "", 12, pngs);
    if (std::system(("mkdir -p '" + dir + "/out'").c_str()) != 0) std::abort();
    if (!vision::DecodeRaster(jpegs[0])) std::abort();  // the decoders' module, loaded as a warm server has it
  }
  ~PrepFixture() { (void)base::RemoveAll(dir); }
};

PrepFixture& prepFixture() {
  static PrepFixture f;
  return f;
}

double msOf(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void prepBesideVips(benchmark::State& state, bool jpeg) {
  PrepFixture& f = prepFixture();
  const std::vector<std::string>& files = jpeg ? f.jpegs : f.pngs;
  std::string tool = "vipsthumbnail --size 224x224 --smartcrop centre -o '" + f.dir + "/out/%s.png'";
  for (const std::string& p : files) tool += " '" + p + "'";
  double ours = 0, vips = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (const std::string& p : files) {
      Result<embed::Image> img = vision::DecodeRaster(p);
      if (!img) {
        state.SkipWithError("decode failed");
        return;
      }
      vision::Tensor t = vision::CLIPTensor(*img, 224);
      benchmark::DoNotOptimize(t.F32.data());
    }
    auto t1 = Clock::now();
    if (std::system(tool.c_str()) != 0) state.SkipWithError("vipsthumbnail failed");
    auto t2 = Clock::now();
    ours += msOf(t1 - t0);
    vips += msOf(t2 - t1);
  }
  const double n = double(state.iterations()) * double(files.size());
  state.counters["zar_ms_per_image"] = ours / n;
  state.counters["vips_ms_per_image"] = vips / n;
  state.counters["zar/vips"] = ours / vips;
}

void BM_CLIPPrepJpegBesideVips(benchmark::State& state) { prepBesideVips(state, true); }
void BM_CLIPPrepPngBesideVips(benchmark::State& state) { prepBesideVips(state, false); }
BENCHMARK(BM_CLIPPrepJpegBesideVips)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CLIPPrepPngBesideVips)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
