// 500 small draw jobs ("draw.raster" of 64x64 PNGs at edge 256) through the worker pool
// (one `zar worker` child, the jobs sent one after another) beside the same jobs run
// in process with Local. Each iteration runs all 500 both ways; the counters give each
// side's time per job in milliseconds, the pool's overhead per job, and pool/local.
// The child is started and greeted before timing starts, as in a warm server.
// ZAR_BIN names the zar executable (bench/jobs_pool.sh sets it).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "jobs/pool.h"
#include "media/codecs.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kJobs = 500;

struct Fixture {
  std::string dir;
  std::vector<zar::jobs::Request> jobs;
  std::shared_ptr<zar::jobs::Pool> pool;

  Fixture() {
    dir = *zar::base::MakeTempDir("zar-jobs-bench-");
    for (int i = 0; i < kJobs; ++i) {
      zar::media::Image img;
      img.Width = img.Height = 64;
      img.Stride = 256;
      img.Pix.resize(64 * 256);
      for (size_t p = 0; p < img.Pix.size(); ++p) img.Pix[p] = static_cast<uint8_t>((p * 7 + i) & 0xff);
      std::string path = zar::base::Join(dir, "p" + std::to_string(i) + ".png");
      if (!zar::base::WriteFileAtomic(path, *zar::media::EncodePNG(img), 0644)) abort();
      zar::jobs::Request r;
      r.Kind = "draw.raster";
      r.Root = dir;
      r.Path = path;
      r.MaxEdge = 256;
      jobs.push_back(r);
    }
    const char* bin = getenv("ZAR_BIN");
    if (bin == nullptr) abort();
    pool = *zar::jobs::NewPool(dir, 1, {bin, "worker"}, true, nullptr);
    while (pool->Live() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Both sides load the decoders' module before timing.
    if (!pool->Run(zar::base::Context::Background(), jobs[0])) abort();
    if (!zar::jobs::Local().Run(zar::base::Context::Background(), jobs[0])) abort();
  }
  ~Fixture() {
    (void)pool->Close();
    (void)zar::base::RemoveAll(dir);
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_PoolBesideLocal(benchmark::State& state) {
  static Fixture f;
  auto ctx = zar::base::Context::Background();
  zar::jobs::Local local;
  double pool_ms = 0, local_ms = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (const auto& r : f.jobs)
      if (!f.pool->Run(ctx, r)) state.SkipWithError("pool job failed");
    auto t1 = Clock::now();
    for (const auto& r : f.jobs)
      if (!local.Run(ctx, r)) state.SkipWithError("local job failed");
    auto t2 = Clock::now();
    pool_ms += ms(t1 - t0);
    local_ms += ms(t2 - t1);
  }
  const double n = static_cast<double>(state.iterations()) * kJobs;
  state.counters["pool_ms_per_job"] = pool_ms / n;
  state.counters["local_ms_per_job"] = local_ms / n;
  state.counters["overhead_ms_per_job"] = (pool_ms - local_ms) / n;
  state.counters["pool_over_local"] = pool_ms / local_ms;
}
BENCHMARK(BM_PoolBesideLocal)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
