#include "media/scale.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "media/scale_internal.h"


namespace zar::media {

Image BlankImage(int64_t w, int64_t h) {
  Image img;
  img.Width = w;
  img.Height = h;
  img.Stride = w * 4;
  img.Pix.assign(size_t(w) * size_t(h) * 4, 0);
  return img;
}

namespace {

const uint8_t* scaleRow(const Image& img, int64_t y) { return img.Pix.data() + size_t(y) * size_t(img.Stride); }

double catmullRom(double x) {
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// Per output position along one axis: the first source index and the normalised
// weights. When shrinking, the kernel is widened by the scale so every source pixel
// contributes.
struct taps {
  std::vector<int64_t> first;
  std::vector<int> count;
  std::vector<float> weights;
  int width = 0;
};

taps tapsFor(int64_t src, int64_t dst) {
  taps t;
  const double scale = double(src) / double(dst);
  const double spread = std::max(1.0, scale);
  const double support = 2 * spread;
  t.width = int(std::ceil(support * 2)) + 1;
  t.first.resize(size_t(dst));
  t.count.resize(size_t(dst));
  t.weights.assign(size_t(dst) * size_t(t.width), 0);
  for (int64_t i = 0; i < dst; ++i) {
    const double center = (double(i) + 0.5) * scale;
    int64_t lo = std::max<int64_t>(0, int64_t(std::floor(center - support)));
    int64_t hi = std::min<int64_t>(src, int64_t(std::ceil(center + support)));
    hi = std::min<int64_t>(hi, lo + t.width);
    double sum = 0;
    float* w = &t.weights[size_t(i) * size_t(t.width)];
    for (int64_t s = lo; s < hi; ++s) {
      double v = catmullRom((double(s) + 0.5 - center) / spread);
      w[s - lo] = float(v);
      sum += v;
    }
    if (sum != 0) {
      for (int64_t s = lo; s < hi; ++s) w[s - lo] = float(w[s - lo] / sum);
    }
    t.first[size_t(i)] = lo;
    t.count[size_t(i)] = int(hi - lo);
  }
  return t;
}

#if defined(__x86_64__)
// AVX2 without FMA: every lane still multiplies and then adds, tap by tap in the same
// order, so the sums are the bits of the four-lane loop.
bool wideCPU() {
  static const bool on = __builtin_cpu_supports("avx2");
  return on;
}

// Eight destination pixels at a time, two to a register: group g reads its pixels'
// taps from first[8g..8g+7], spans[g] of them, with the weights laid out as 32 floats
// a tap (each pixel's weight four times). A tap past a pixel's own count has weight 0
// over a pixel of zeros or a real one, which adds +0 and leaves the sum's bits alone.
__attribute__((target("avx2"))) void horizontalWide(float* pre, float* out, size_t groups, const float* weights,
                                                    const int* spans, const int64_t* first) {
  for (size_t g = 0; g < groups; ++g) {
    const int64_t* f = first + g * 8;
    const float* q0 = pre + f[0] * 4;
    const float* q1 = pre + f[1] * 4;
    const float* q2 = pre + f[2] * 4;
    const float* q3 = pre + f[3] * 4;
    const float* q4 = pre + f[4] * 4;
    const float* q5 = pre + f[5] * 4;
    const float* q6 = pre + f[6] * 4;
    const float* q7 = pre + f[7] * 4;
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    const int n = spans[g];
    for (int k = 0; k < n; ++k, weights += 32) {
      const size_t o = size_t(k) * 4;
      const __m256 d0 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(q0 + o)), _mm_loadu_ps(q1 + o), 1);
      const __m256 d1 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(q2 + o)), _mm_loadu_ps(q3 + o), 1);
      const __m256 d2 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(q4 + o)), _mm_loadu_ps(q5 + o), 1);
      const __m256 d3 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(q6 + o)), _mm_loadu_ps(q7 + o), 1);
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_loadu_ps(weights), d0));
      s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_loadu_ps(weights + 8), d1));
      s2 = _mm256_add_ps(s2, _mm256_mul_ps(_mm256_loadu_ps(weights + 16), d2));
      s3 = _mm256_add_ps(s3, _mm256_mul_ps(_mm256_loadu_ps(weights + 24), d3));
    }
    float* o = out + g * 32;
    _mm256_storeu_ps(o, s0);
    _mm256_storeu_ps(o + 8, s1);
    _mm256_storeu_ps(o + 16, s2);
    _mm256_storeu_ps(o + 24, s3);
  }
}

// The row premultiplied two pixels at a time, with the products of the four-lane loop:
// each colour times its alpha over 255, the alpha times 1. An odd last pixel is left to
// the caller. Returns how many pixels were done.
__attribute__((target("avx2"))) int64_t premultiplyWide(const uint8_t* row, int64_t n, float* pre) {
  const __m256 scale = _mm256_set1_ps(1.0f / 255);
  const __m256 ones = _mm256_set1_ps(1.0f);
  int64_t x = 0;
  for (; x + 2 <= n; x += 2) {
    const __m256 f = _mm256_cvtepi32_ps(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + x * 4))));
    const __m256 a = _mm256_mul_ps(_mm256_permute_ps(f, 0xFF), scale);
    _mm256_storeu_ps(pre + x * 4, _mm256_mul_ps(f, _mm256_blend_ps(a, ones, 0x88)));
  }
  return x;
}
#else
bool wideCPU() { return false; }
#endif

std::atomic<bool> narrow_only{false};

// std::lround of a value in 0..255, halves away from zero, without the library call
// (one per channel of every pixel drawn): the truncation and the difference are exact
// for such floats, so every value of the range gives lround's answer.
inline uint8_t roundByte(float v) {
  const int r = int(v);
  return uint8_t(r + (v - float(r) >= 0.5f));
}

}  // namespace

namespace internal {
void ScaleNarrowOnly(bool on) { narrow_only.store(on); }
uint8_t RoundByte(float v) { return roundByte(v); }
}  // namespace internal

// Rows of the horizontal pass wait in a ring as tall as the vertical kernel: a
// destination row's taps end no earlier than the previous row's, so it is drawn as
// soon as its last source row is in, when all of its rows are still held.
struct RowScaler::State {
  int64_t src_w = 0, src_h = 0, w = 0, h = 0;
  taps tx, ty;
  size_t ring_rows = 0;
  std::vector<float> pre, ring, acc;
  Image dst;
  int64_t fed = 0, drawn = 0;
  // The eight-pixel groups of the wide pass (none without it): their spans and weights.
  size_t groups = 0;
  std::vector<int> group_span;
  std::vector<float> group_weights;

  void planWide() {
    groups = size_t(w / 8);
    group_span.assign(groups, 0);
    for (size_t g = 0; g < groups; ++g) {
      const int* n = &tx.count[g * 8];
      group_span[g] = *std::max_element(n, n + 8);
      group_weights.resize(group_weights.size() + size_t(group_span[g]) * 32);
    }
    float* out = group_weights.data();
    const size_t span = size_t(tx.width);
    for (size_t g = 0; g < groups; ++g) {
      for (int k = 0; k < group_span[g]; ++k) {
        for (size_t j = 0; j < 8; ++j) {
          // Past a pixel's count its weights are the zeros the taps were made with.
          const float v = tx.weights[(g * 8 + j) * span + size_t(k)];
          for (int c = 0; c < 4; ++c) *out++ = v;
        }
      }
    }
    // A group reads up to its widest span from each pixel's first tap: zeros past the row.
    pre.resize(pre.size() + span * 4, 0.0f);
  }

  // The source scaled into w x h, in premultiplied floating point so that transparent
  // pixels lend no colour to their neighbours. Each source row is premultiplied once,
  // not once per tap that reads it, and the taps then add four lanes at a time. An
  // opaque pixel's alpha factor is exactly 1, so its sums are the same as multiplying
  // inside the taps.
  void horizontal(const uint8_t* row, float* out) {
#if defined(__SSE2__)
    // The same products and sums lane by lane as the plain loops below (no fused
    // multiply-add), so both give the same bits.
    const __m128i zero = _mm_setzero_si128();
    int64_t from = 0;
#if defined(__x86_64__)
    if (groups > 0) from = premultiplyWide(row, src_w, pre.data());
#endif
    for (int64_t x = from; x < src_w; ++x) {
      const uint8_t* p = row + x * 4;
      const float a = p[3] * (1.0f / 255);
      int32_t px;
      std::memcpy(&px, p, 4);
      const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(px), zero), zero);
      _mm_storeu_ps(&pre[size_t(x) * 4], _mm_mul_ps(_mm_cvtepi32_ps(wide), _mm_setr_ps(a, a, a, 1.0f)));
    }
    const size_t span = size_t(tx.width);
    int64_t x = 0;
#if defined(__x86_64__)
    if (groups > 0) {
      horizontalWide(pre.data(), out, groups, group_weights.data(), group_span.data(), tx.first.data());
      x = int64_t(groups) * 8;
    }
#endif
    // Four destination pixels at a time, each with its own sum taken in its own tap
    // order: four independent chains of additions keep the adder busy where one chain
    // would wait on each sum.
    for (; x + 4 <= w; x += 4) {
      const float* wt = &tx.weights[size_t(x) * span];
      const float* q0 = &pre[size_t(tx.first[size_t(x)]) * 4];
      const float* q1 = &pre[size_t(tx.first[size_t(x) + 1]) * 4];
      const float* q2 = &pre[size_t(tx.first[size_t(x) + 2]) * 4];
      const float* q3 = &pre[size_t(tx.first[size_t(x) + 3]) * 4];
      const int* n = &tx.count[size_t(x)];
      const int common = std::min({n[0], n[1], n[2], n[3]});
      __m128 s0 = _mm_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
      for (int k = 0; k < common; ++k) {
        s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_set1_ps(wt[k]), _mm_loadu_ps(q0 + 4 * k)));
        s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_set1_ps(wt[span + size_t(k)]), _mm_loadu_ps(q1 + 4 * k)));
        s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_set1_ps(wt[2 * span + size_t(k)]), _mm_loadu_ps(q2 + 4 * k)));
        s3 = _mm_add_ps(s3, _mm_mul_ps(_mm_set1_ps(wt[3 * span + size_t(k)]), _mm_loadu_ps(q3 + 4 * k)));
      }
      for (int k = common; k < n[0]; ++k) {
        s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_set1_ps(wt[k]), _mm_loadu_ps(q0 + 4 * k)));
      }
      for (int k = common; k < n[1]; ++k) {
        s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_set1_ps(wt[span + size_t(k)]), _mm_loadu_ps(q1 + 4 * k)));
      }
      for (int k = common; k < n[2]; ++k) {
        s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_set1_ps(wt[2 * span + size_t(k)]), _mm_loadu_ps(q2 + 4 * k)));
      }
      for (int k = common; k < n[3]; ++k) {
        s3 = _mm_add_ps(s3, _mm_mul_ps(_mm_set1_ps(wt[3 * span + size_t(k)]), _mm_loadu_ps(q3 + 4 * k)));
      }
      _mm_storeu_ps(out + x * 4, s0);
      _mm_storeu_ps(out + x * 4 + 4, s1);
      _mm_storeu_ps(out + x * 4 + 8, s2);
      _mm_storeu_ps(out + x * 4 + 12, s3);
    }
    for (; x < w; ++x) {
      const float* wt = &tx.weights[size_t(x) * span];
      const float* q = &pre[size_t(tx.first[size_t(x)]) * 4];
      __m128 sum = _mm_setzero_ps();
      for (int k = 0; k < tx.count[size_t(x)]; ++k) {
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(wt[k]), _mm_loadu_ps(q + 4 * k)));
      }
      _mm_storeu_ps(out + x * 4, sum);
    }
#else
    for (int64_t x = 0; x < src_w; ++x) {
      const uint8_t* p = row + x * 4;
      const float a = p[3] * (1.0f / 255);
      float* q = &pre[size_t(x) * 4];
      q[0] = p[0] * a, q[1] = p[1] * a, q[2] = p[2] * a, q[3] = p[3];
    }
    for (int64_t x = 0; x < w; ++x) {
      const float* wt = &tx.weights[size_t(x) * size_t(tx.width)];
      float sum[4] = {0, 0, 0, 0};
      const float* q = &pre[size_t(tx.first[size_t(x)]) * 4];
      for (int k = 0; k < tx.count[size_t(x)]; ++k, q += 4) {
        for (int c = 0; c < 4; ++c) sum[c] += wt[k] * q[c];
      }
      std::copy(sum, sum + 4, out + x * 4);
    }
#endif
  }

  float* ringRow(int64_t y) { return &ring[size_t(y) % ring_rows * size_t(w) * 4]; }

  void vertical(int64_t y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* wt = &ty.weights[size_t(y) * size_t(ty.width)];
    for (int k = 0; k < ty.count[size_t(y)]; ++k) {
      const float* in = ringRow(ty.first[size_t(y)] + k);
      size_t i = 0;
#if defined(__SSE2__)
      // Rows hold whole pixels, four floats each: the same products and sums as below.
      const __m128 f = _mm_set1_ps(wt[k]);
      for (; i < acc.size(); i += 4) {
        _mm_storeu_ps(&acc[i], _mm_add_ps(_mm_loadu_ps(&acc[i]), _mm_mul_ps(f, _mm_loadu_ps(in + i))));
      }
#endif
      for (; i < acc.size(); ++i) acc[i] += wt[k] * in[i];
    }
    uint8_t* out = dst.Pix.data() + size_t(y) * size_t(dst.Stride);
    int64_t x = 0;
#if defined(__SSE2__)
    // With the wide pass, a pixel's four channels at once: the same multiply, divide,
    // clamp and rounding as the loop below, lane by lane, so the same bytes.
    if (groups > 0) {
      const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
      const __m128i one = _mm_set1_epi32(1);
      const __m128 alpha_lane = _mm_castsi128_ps(_mm_setr_epi32(0, 0, 0, -1));
      for (; x < w; ++x) {
        const __m128 p = _mm_loadu_ps(&acc[size_t(x) * 4]);
        const __m128 a = _mm_min_ps(_mm_max_ps(_mm_shuffle_ps(p, p, 0xFF), zero), top);
        const __m128 some = _mm_cmpgt_ps(a, zero);
        __m128 v = _mm_and_ps(_mm_div_ps(_mm_mul_ps(p, top), a), some);
        v = _mm_or_ps(_mm_and_ps(alpha_lane, a), _mm_andnot_ps(alpha_lane, v));
        v = _mm_min_ps(_mm_max_ps(v, zero), top);
        __m128i r = _mm_cvttps_epi32(v);
        const __m128 up = _mm_cmpge_ps(_mm_sub_ps(v, _mm_cvtepi32_ps(r)), half);
        r = _mm_add_epi32(r, _mm_and_si128(_mm_castps_si128(up), one));
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(r, r), _mm_setzero_si128());
        const int32_t px = _mm_cvtsi128_si32(bytes);
        std::memcpy(out + x * 4, &px, 4);
      }
    }
#endif
    for (; x < w; ++x) {
      const float a = std::clamp(acc[size_t(x) * 4 + 3], 0.0f, 255.0f);
      out[x * 4 + 3] = roundByte(a);
      for (int c = 0; c < 3; ++c) {
        float v = a > 0 ? acc[size_t(x) * 4 + size_t(c)] * 255 / a : 0;
        out[x * 4 + c] = roundByte(std::clamp(v, 0.0f, 255.0f));
      }
    }
  }
};

RowScaler::RowScaler(int64_t srcWidth, int64_t srcHeight, int64_t w, int64_t h) : s_(std::make_unique<State>()) {
  State& s = *s_;
  s.src_w = srcWidth, s.src_h = srcHeight;
  s.w = std::max<int64_t>(w, 1), s.h = std::max<int64_t>(h, 1);
  s.tx = tapsFor(s.src_w, s.w), s.ty = tapsFor(s.src_h, s.h);
  s.ring_rows = size_t(std::max(s.ty.width, 1));
  s.pre.resize(size_t(s.src_w) * 4);
  s.ring.resize(s.ring_rows * size_t(s.w) * 4);
  s.acc.resize(size_t(s.w) * 4);
  s.dst = BlankImage(s.w, s.h);
  if (wideCPU() && !narrow_only.load()) s.planWide();
}

RowScaler::~RowScaler() = default;
RowScaler::RowScaler(RowScaler&&) noexcept = default;
RowScaler& RowScaler::operator=(RowScaler&&) noexcept = default;

void RowScaler::Feed(const uint8_t* rgba) noexcept {
  State& s = *s_;
  if (s.fed >= s.src_h) return;
  s.horizontal(rgba, s.ringRow(s.fed));
  ++s.fed;
  while (s.drawn < s.h && s.ty.first[size_t(s.drawn)] + s.ty.count[size_t(s.drawn)] <= s.fed) s.vertical(s.drawn++);
}

Image RowScaler::Finish() && { return std::move(s_->dst); }

Image ScaleCatmullRom(const Image& src, int64_t w, int64_t h) {
  w = std::max<int64_t>(w, 1);
  h = std::max<int64_t>(h, 1);
  if (src.Width <= 0 || src.Height <= 0) return BlankImage(w, h);
  RowScaler scaler(src.Width, src.Height, w, h);
  for (int64_t y = 0; y < src.Height; ++y) scaler.Feed(scaleRow(src, y));
  return std::move(scaler).Finish();
}

}  // namespace zar::media
