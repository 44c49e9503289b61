#include "media/scale.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/huge_pages.h"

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

// The source scaled into w x h, in premultiplied floating point so that transparent
// pixels lend no colour to their neighbours.
}  // namespace

Image ScaleCatmullRom(const Image& src, int64_t w, int64_t h) {
  w = std::max<int64_t>(w, 1);
  h = std::max<int64_t>(h, 1);
  if (src.Width <= 0 || src.Height <= 0) return BlankImage(w, h);
  const taps tx = tapsFor(src.Width, w), ty = tapsFor(src.Height, h);
  std::vector<float> mid;
  base::ReserveHugePages(mid, size_t(w) * size_t(src.Height) * 4);
  mid.resize(size_t(w) * size_t(src.Height) * 4);
  // Each source row is premultiplied once, not once per tap that reads it, and the taps
  // then add four lanes at a time. An opaque pixel's alpha factor is exactly 1, so its
  // sums are the same as multiplying inside the taps.
  std::vector<float> pre(size_t(src.Width) * 4);
  for (int64_t y = 0; y < src.Height; ++y) {
    const uint8_t* row = scaleRow(src, y);
    for (int64_t x = 0; x < src.Width; ++x) {
      const uint8_t* p = row + x * 4;
      const float a = p[3] * (1.0f / 255);
      float* q = &pre[size_t(x) * 4];
      q[0] = p[0] * a, q[1] = p[1] * a, q[2] = p[2] * a, q[3] = p[3];
    }
    float* out = &mid[size_t(y) * size_t(w) * 4];
    for (int64_t x = 0; x < w; ++x) {
      const float* wt = &tx.weights[size_t(x) * size_t(tx.width)];
      float acc[4] = {0, 0, 0, 0};
      const float* q = &pre[size_t(tx.first[size_t(x)]) * 4];
      for (int k = 0; k < tx.count[size_t(x)]; ++k, q += 4) {
        for (int c = 0; c < 4; ++c) acc[c] += wt[k] * q[c];
      }
      std::copy(acc, acc + 4, out + x * 4);
    }
  }
  Image dst = BlankImage(w, h);
  std::vector<float> acc(size_t(w) * 4);
  for (int64_t y = 0; y < h; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* wt = &ty.weights[size_t(y) * size_t(ty.width)];
    for (int k = 0; k < ty.count[size_t(y)]; ++k) {
      const float* in = &mid[size_t(ty.first[size_t(y)] + k) * size_t(w) * 4];
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += wt[k] * in[i];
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
  return dst;
}

}  // namespace zar::media
