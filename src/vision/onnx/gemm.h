// Matrix products on the runner's own AVX-512 kernel where it applies, else OpenBLAS,
// each given as many threads as its size pays for and the machine has idle.
#pragma once

namespace zar::vision::onnx {

// C = alpha op(A) op(B) + beta C on row-major matrices, op(X) being X or, where asked,
// its transpose; op(A) is M x K, op(B) K x N.
void Sgemm(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda, const float* B, int ldb,
           float beta, float* C, int ldc);

}  // namespace zar::vision::onnx
