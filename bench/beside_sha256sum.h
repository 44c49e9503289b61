// The benchmarks that read every file of a tree beside `sha256sum` hashing the same files
// (listed NUL-separated in list), interleaved in each iteration: each side's mean time in
// milliseconds and zar/sha256sum (below 1: zar is faster). The peer's time includes
// starting xargs and sha256sum.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "base/fsutil.h"

namespace zar::bench {

// Writes names (NUL-separated paths) to list and reads every file once, so both sides
// start from a warm page cache.
inline void WriteListAndWarm(const std::string& list, const std::string& names) {
  if (!base::WriteFileAtomic(list, names)) abort();
  if (system(("xargs -0 -a '" + list + "' cat > /dev/null").c_str()) != 0) abort();
}

// run() returns an error text, empty when the check passed.
template <class Run>
void BesideSha256sum(benchmark::State& state, const std::string& list, Run run) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const std::string sha = "xargs -0 -a '" + list + "' sha256sum > /dev/null";
  double zar_ms = 0, sha_ms = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (std::string err = run(); !err.empty()) state.SkipWithError(err.c_str());
    auto t1 = Clock::now();
    if (system(sha.c_str()) != 0) state.SkipWithError("sha256sum failed");
    auto t2 = Clock::now();
    zar_ms += ms(t1 - t0);
    sha_ms += ms(t2 - t1);
  }
  const double n = double(state.iterations());
  state.counters["zar_ms"] = zar_ms / n;
  state.counters["sha256sum_ms"] = sha_ms / n;
  state.counters["zar/sha256sum"] = zar_ms / sha_ms;
}

}  // namespace zar::bench
