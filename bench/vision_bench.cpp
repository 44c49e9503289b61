// The cost of the vision framing: 200 CLIP requests (ZYRVIN02, 603,469 bytes each:
// "input_ids" and "attention_mask" int64 1 x 77, "pixel_values" float32 1 x 3 x 224 x 224)
// written onto an in-memory pipe that a native reader thread drains, beside a memcpy of
// the same request bytes, in the same run. Reported: microseconds per request for both,
// their ratio, and the largest allocation the framing made while writing (it builds no
// copy of a request, so that stays far below one request's size).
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

#include "vision/framing.h"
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

}  // namespace
