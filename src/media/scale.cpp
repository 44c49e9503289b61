#include "media/scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif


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

}  // namespace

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
    for (int64_t x = 0; x < src_w; ++x) {
      const uint8_t* p = row + x * 4;
      const float a = p[3] * (1.0f / 255);
      int32_t px;
      std::memcpy(&px, p, 4);
      const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(px), zero), zero);
      _mm_storeu_ps(&pre[size_t(x) * 4], _mm_mul_ps(_mm_cvtepi32_ps(wide), _mm_setr_ps(a, a, a, 1.0f)));
    }
    // Four destination pixels at a time, each with its own sum taken in its own tap
    // order: four independent chains of additions keep the adder busy where one chain
    // would wait on each sum.
    const size_t span = size_t(tx.width);
    int64_t x = 0;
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
    for (int64_t x = 0; x < w; ++x) {
      const float a = std::clamp(acc[size_t(x) * 4 + 3], 0.0f, 255.0f);
      out[x * 4 + 3] = uint8_t(std::lround(a));
      for (int c = 0; c < 3; ++c) {
        float v = a > 0 ? acc[size_t(x) * 4 + size_t(c)] * 255 / a : 0;
        out[x * 4 + c] = uint8_t(std::lround(std::clamp(v, 0.0f, 255.0f)));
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
