// AVX-512 helpers shared by the product and convolution kernels.
#pragma once

#include <immintrin.h>

namespace zar::vision::onnx {

// min(hi, max(lo, v)), lane by lane, operands in that order (which decides NaNs). GCC 12
// builds the plain AVX-512 min and max on a self-initialised "undefined" register and
// then warns in every caller; the zero-masking forms with every lane kept are the same
// instructions without that.
__attribute__((target("avx512f"), always_inline)) inline __m512 ClampLanes(__m512 v, __m512 lo, __m512 hi) {
  constexpr __mmask16 all = 0xffff;
  return _mm512_maskz_min_ps(all, hi, _mm512_maskz_max_ps(all, lo, v));
}

}  // namespace zar::vision::onnx
