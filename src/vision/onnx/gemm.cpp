#include "vision/onnx/gemm.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace zar::vision::onnx {
namespace {

// The work one more of OpenBLAS's threads must get before handing it a share pays on
// an idle core: waking a worker and waiting for its part costs tens of microseconds,
// about what one core does with this much work.
constexpr double kFlopsPerThread = 1e6;

// The threads OpenBLAS was started with (OPENBLAS_NUM_THREADS, else the cores it may
// use), read before this file changes the count.
int poolThreads() {
  static const int n = std::max(1, openblas_get_num_threads());
  return n;
}

// How often the machine's load is read again.
constexpr std::chrono::milliseconds kLoadPoll{250};

// The pool's threads that would find a core of their own: the pool less the machine's
// one-minute load. On a busy machine a woken worker waits for a scheduler slice while
// the others wait for it, and spins after, so there a product's share stays on the
// calling thread; on an idle one a product spreads like the pool allows.
int idleThreads() {
  using Clock = std::chrono::steady_clock;
  static std::atomic<int64_t> next{0};
  static std::atomic<int> idle{1};
  const int64_t now = Clock::now().time_since_epoch().count();
  if (now >= next.load(std::memory_order_relaxed)) {
    next.store(now + std::chrono::duration_cast<Clock::duration>(kLoadPoll).count(), std::memory_order_relaxed);
    double load = 0;
    const int pool = poolThreads();
    int got = 1;
    if (::getloadavg(&load, 1) == 1) got = std::clamp(pool - static_cast<int>(std::lround(load)), 1, pool);
    idle.store(got, std::memory_order_relaxed);
  }
  return idle.load(std::memory_order_relaxed);
}

}  // namespace

void Sgemm(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda, const float* B, int ldb,
           float beta, float* C, int ldc) {
  double flops = 2.0 * M * N * K;
  int threads = static_cast<int>(std::clamp(flops / kFlopsPerThread, 1.0, static_cast<double>(idleThreads())));
  // The count is the library's, for the whole process: a model running on another
  // thread at the same time may see this product's count for its own, which changes
  // only how fast it goes. Setting it is a store when the count stays within the
  // threads already started.
  openblas_set_num_threads(threads);
  cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans, M, N, K, alpha, A,
              lda, B, ldb, beta, C, ldc);
}

}  // namespace zar::vision::onnx
