// Costs of the volume-path functions and MIME sniffing, which the scanner calls for
// every file: items per second is calls per second (a million calls take 1e6 / rate s).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "files/index/mime.h"
#include "files/index/paths.h"

namespace {

namespace f = zar::files;

const std::vector<std::string>& pathInputs() {
  static const std::vector<std::string> inputs = {
      "notes/2024/report.md", "@media/photos/2023/img_0001.jpg", "a\\b\\c.txt", "./x/../y/z/",
      "@archive", "deep/a/b/c/d/e/f/g/h/file.tar.gz",
  };
  return inputs;
}

void BM_ParseZarPath(benchmark::State& state) {
  const auto& in = pathInputs();
  size_t i = 0;
  for (auto _ : state) {
    auto p = f::ParseZarPath(in[i++ % in.size()]);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseZarPath);

void BM_FormatZarPath(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = f::FormatZarPath("media", "photos/2023/img_0001.jpg");
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatZarPath);

void BM_PersistZarPath(benchmark::State& state) {
  const auto& in = pathInputs();
  size_t i = 0;
  for (auto _ : state) {
    auto p = f::PersistZarPath(in[i++ % in.size()]);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PersistZarPath);

void BM_MIME(benchmark::State& state) {
  for (auto _ : state) {
    std::string m = f::MIME("photos/2023/IMG_0001.JPG");
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MIME);

// Heads as the mime inspector passes them: up to 8192 bytes of the file.
std::string textHead() {
  std::string s;
  while (s.size() < 8192) s += "fn main() { println!(\"hello, world\"); }\n";
  s.resize(8192);
  return s;
}

void BM_SniffMimeText(benchmark::State& state) {
  const std::string head = textHead();
  for (auto _ : state) {
    std::string m = f::SniffMime("src/main.rs", head);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SniffMimeText);

void BM_SniffMimeJpeg(benchmark::State& state) {
  std::string head = "\xFF\xD8\xFF\xE0";
  head.resize(8192, '\x7f');
  for (auto _ : state) {
    std::string m = f::SniffMime("photo.jpg", head);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SniffMimeJpeg);

void BM_SniffMimeHtml(benchmark::State& state) {
  std::string head = "<!DOCTYPE html>\n<html><head><title>x</title></head><body>";
  head.resize(4096, 'a');
  for (auto _ : state) {
    std::string m = f::SniffMime("index.html", head);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SniffMimeHtml);

}  // namespace
