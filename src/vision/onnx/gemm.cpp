#include "vision/onnx/gemm.h"

#include <cblas.h>

#include <algorithm>

namespace zar::vision::onnx {
namespace {

// The work one more of OpenBLAS's threads must get before handing it a share pays.
// Waking a worker and waiting for its part costs tens of microseconds on an idle
// machine and up to a scheduler slice on a busy one, and a woken worker spins for a
// while after, taking a core from the kernels between products; one core does this
// much in about a millisecond. So a transformer's many small products (a text
// tower's are all below it) run on the calling thread alone and never wake the pool,
// and only the large ones of an image tower spread.
constexpr double kFlopsPerThread = 48e6;

// The threads OpenBLAS was started with (OPENBLAS_NUM_THREADS, else the cores it may
// use), read before this file changes the count.
int poolThreads() {
  static const int n = std::max(1, openblas_get_num_threads());
  return n;
}

}  // namespace

void Sgemm(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda, const float* B, int ldb,
           float beta, float* C, int ldc) {
  double flops = 2.0 * M * N * K;
  int threads = static_cast<int>(std::clamp(flops / kFlopsPerThread, 1.0, static_cast<double>(poolThreads())));
  // The count is the library's, for the whole process: a model running on another
  // thread at the same time may see this product's count for its own, which changes
  // only how fast it goes. Setting it is a store when the count stays within the
  // threads already started.
  openblas_set_num_threads(threads);
  cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans, M, N, K, alpha, A,
              lda, B, ldb, beta, C, ldc);
}

}  // namespace zar::vision::onnx
