// Matrix products on the runner's own AVX-512 kernel where it applies, else OpenBLAS,
// each given as many threads as its size pays for and the machine has idle, and the
// same workers for the other kernels that split their work.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <type_traits>

namespace zar::vision::onnx {

// Bounds a kernel clamps each result to as it writes it, max with lo and then min with
// hi, as a Clip or Relu node reading the result would: NaN stays NaN, and lo above hi
// gives hi everywhere.
struct Clamp {
  float lo = -std::numeric_limits<float>::infinity();
  float hi = std::numeric_limits<float>::infinity();
};

// C = alpha op(A) op(B) + beta C on row-major matrices, op(X) being X or, where asked,
// its transpose; op(A) is M x K, op(B) K x N; then clamped where clamp is given. Where
// rowBias is given, C's row i is taken to hold rowBias[i] in every column (as if it had
// been filled so, with beta 1), so its old values are never read.
void Sgemm(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda, const float* B, int ldb,
           float beta, float* C, int ldc, const Clamp* clamp = nullptr, const float* rowBias = nullptr);

// The left side of products made many times with the same matrix (a convolution's
// weights), M x K, copied once into the order the runner's own kernel reads it, so
// that a product reads it as one stream. Made only where that kernel runs.
struct PackedRows {
  int M = 0, K = 0;
  std::unique_ptr<float[], void (*)(void*)> data{nullptr, nullptr};
  size_t floats = 0;
};

// The row-major M x K matrix A (rows lda apart) packed, or null where the runner's own
// kernel does not run on this processor (Sgemm then reads A as it is).
std::shared_ptr<const PackedRows> PackRows(int M, int K, const float* A, int lda);

// C = A B (+ C when accumulate), as Sgemm(false, false, A.M, N, A.K, 1, A, ...) gives
// it, element for element, with A packed by PackRows.
void SgemmPacked(const PackedRows& A, int N, const float* B, int ldb, bool accumulate, float* C, int ldc,
                 const Clamp* clamp = nullptr, const float* rowBias = nullptr);

// SgemmPacked of rows [row0, row0 + rows) of A alone (row0 a multiple of
// PackedRowsAlign()), C and rowBias being those rows', on the calling thread alone, for
// a task that is itself one of many.
void SgemmPackedHere(const PackedRows& A, int row0, int rows, int N, const float* B, int ldb, float* C, int ldc,
                     const Clamp* clamp, const float* rowBias);
int PackedRowsAlign();

// The threads ParallelFor would run work of flops on at this moment.
int ParallelThreads(double flops);

// Runs fn(ctx, 0) .. fn(ctx, count - 1), each once, on the calling thread and as many
// of the workers as flops (the floating-point operations of all of them) pays for and
// the machine has idle; the tasks must not depend on each other's order.
void ParallelFor(int count, double flops, void (*fn)(void*, int), void* ctx);

template <class F>
void ParallelFor(int count, double flops, F&& task) {
  ParallelFor(count, flops, [](void* ctx, int i) { (*static_cast<std::remove_reference_t<F>*>(ctx))(i); },
              static_cast<void*>(&task));
}

}  // namespace zar::vision::onnx
