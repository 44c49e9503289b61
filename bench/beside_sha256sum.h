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

// run() returns an error text, empty when the check passed. Each iteration first calls
// prepare() with the timing paused, then times run() and the shell command of the peer
// named peer; the counters are each side's mean milliseconds and zar over the peer.
template <class Run, class Prepare>
void BesideCommand(benchmark::State& state, const std::string& peer, const std::string& command, Run run,
                   Prepare prepare) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  double zar_ms = 0, peer_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    prepare();
    state.ResumeTiming();
    auto t0 = Clock::now();
    if (std::string err = run(); !err.empty()) state.SkipWithError(err.c_str());
    auto t1 = Clock::now();
    if (system(command.c_str()) != 0) state.SkipWithError((peer + " failed").c_str());
    auto t2 = Clock::now();
    zar_ms += ms(t1 - t0);
    peer_ms += ms(t2 - t1);
  }
  const double n = double(state.iterations());
  state.counters["zar_ms"] = zar_ms / n;
  state.counters[peer + "_ms"] = peer_ms / n;
  state.counters["zar/" + peer] = zar_ms / peer_ms;
}

template <class Run>
void BesideSha256sum(benchmark::State& state, const std::string& list, Run run) {
  BesideCommand(state, "sha256sum", "xargs -0 -a '" + list + "' sha256sum > /dev/null", run, [] {});
}

}  // namespace zar::bench
