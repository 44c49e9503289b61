// The windowed operators: Conv (groups, depthwise, pads, strides, dilations, auto_pad),
// MaxPool, AveragePool and GlobalAveragePool, over one to three spatial dimensions.
#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <vector>

#include "vision/onnx/lanes.h"
#include "vision/onnx/gemm.h"
#include "vision/onnx/ops.h"

namespace zar::vision::onnx {
namespace {

// A window's geometry over three spatial dimensions; fewer are padded in front with
// dimensions of size 1.
struct Window {
  int64_t in[3] = {1, 1, 1}, k[3] = {1, 1, 1}, s[3] = {1, 1, 1}, d[3] = {1, 1, 1};
  int64_t pb[3] = {0, 0, 0}, pe[3] = {0, 0, 0}, out[3] = {1, 1, 1};
  int64_t inSize() const { return in[0] * in[1] * in[2]; }
  int64_t outSize() const { return out[0] * out[1] * out[2]; }
  int64_t kSize() const { return k[0] * k[1] * k[2]; }
};

constexpr int64_t kMaxGeometry = int64_t{1} << 30;

Status listAttr(const Node& n, const char* key, size_t want, int64_t dflt, std::vector<int64_t>* out) {
  const std::vector<int64_t>* v = n.intsAttr(key);
  if (!v) {
    out->assign(want, dflt);
    return Ok();
  }
  if (v->size() != want) return Fail(n.op, ": ", key, " has ", std::to_string(v->size()), " values, not ", std::to_string(want));
  *out = *v;
  return Ok();
}

// The geometry of node n over input dims x with the given kernel; ceil rounds the
// output size up (pools with ceil_mode).
Status window(const Node& n, const Dims& x, const std::vector<int64_t>& kernel, bool ceil, Window* w) {
  size_t ns = x.size() - 2;
  std::vector<int64_t> strides, dil, pads;
  ONNX_CHECK(listAttr(n, "strides", ns, 1, &strides));
  ONNX_CHECK(listAttr(n, "dilations", ns, 1, &dil));
  ONNX_CHECK(listAttr(n, "pads", 2 * ns, 0, &pads));
  std::string autoPad = n.strAttr("auto_pad", "NOTSET");
  if (autoPad != "NOTSET" && autoPad != "VALID" && autoPad != "SAME_UPPER" && autoPad != "SAME_LOWER") {
    return Fail(n.op, ": auto_pad ", autoPad, " is not known");
  }
  size_t off = 3 - ns;
  for (size_t i = 0; i < ns; ++i) {
    int64_t in = x[2 + i], k = kernel[i], s = strides[i], d = dil[i];
    int64_t pb = pads[i], pe = pads[ns + i];
    if (k < 1 || s < 1 || d < 1 || pb < 0 || pe < 0 || k > kMaxGeometry || s > kMaxGeometry || d > kMaxGeometry ||
        pb > kMaxGeometry || pe > kMaxGeometry || in > kMaxGeometry) {
      return Fail(n.op, ": bad kernel, stride, dilation or pad");
    }
    int64_t eff = (k - 1) * d + 1;
    int64_t out = 0;
    if (autoPad == "SAME_UPPER" || autoPad == "SAME_LOWER") {
      out = (in + s - 1) / s;
      int64_t total = std::max<int64_t>(0, (out - 1) * s + eff - in);
      pb = autoPad == "SAME_UPPER" ? total / 2 : total - total / 2;
      pe = total - pb;
    } else {
      if (autoPad == "VALID") pb = pe = 0;
      int64_t span = in + pb + pe - eff;
      if (span < 0) {
        return Fail(n.op, ": kernel of ", std::to_string(eff), " is larger than its padded input of ", std::to_string(in + pb + pe));
      }
      out = (ceil ? (span + s - 1) / s : span / s) + 1;
      // A last window that would start inside the end padding is dropped.
      if (ceil && (out - 1) * s >= in + pb) --out;
    }
    w->in[off + i] = in;
    w->k[off + i] = k;
    w->s[off + i] = s;
    w->d[off + i] = d;
    w->pb[off + i] = pb;
    w->pe[off + i] = pe;
    w->out[off + i] = out;
  }
  return Ok();
}

Status spatialRank(const Node& n, const Dims& x) {
  if (x.size() < 3 || x.size() > 5) return Fail(n.op, ": input of ", DimsText(x), " needs one to three spatial dimensions");
  return Ok();
}

Dims outDims(const Dims& x, int64_t channels, const Window& w) {
  Dims o = {x[0], channels};
  for (size_t i = 3 - (x.size() - 2); i < 3; ++i) o.push_back(w.out[i]);
  return o;
}

// The kernel of a node: its weights' spatial dimensions for Conv, its attribute for pools.
Status kernelOf(const Node& n, const Dims& x, const Dims* weights, std::vector<int64_t>* k) {
  size_t ns = x.size() - 2;
  const std::vector<int64_t>* attr = n.intsAttr("kernel_shape");
  if (weights) {
    k->assign(weights->begin() + 2, weights->end());
    if (attr && *attr != *k) return Fail(n.op, ": kernel_shape ", DimsText(*attr), " differs from its weights");
  } else {
    if (!attr) return Fail(n.op, ": no kernel_shape");
    *k = *attr;
  }
  if (k->size() != ns) return Fail(n.op, ": kernel of ", std::to_string(k->size()), " dimensions for ", std::to_string(ns));
  return Ok();
}

Status convGeometry(const Node& n, MetaIn in, Window* w, int64_t* group) {
  ONNX_CHECK(Need(n.op, in, 0));
  ONNX_CHECK(Need(n.op, in, 1));
  const Dims &x = in[0]->dims, &wd = in[1]->dims;
  for (size_t i = 0; i < 3 && i < in.size(); ++i) {
    if (in[i] && in[i]->type != DType::Float) return Fail("Conv: elements of ", TypeName(in[i]->type), " are not supported");
  }
  ONNX_CHECK(spatialRank(n, x));
  if (wd.size() != x.size()) return Fail("Conv: weights of ", DimsText(wd), " for input of ", DimsText(x));
  int64_t g = n.intAttr("group", 1);
  if (g < 1 || x[1] % g != 0 || wd[0] % g != 0 || wd[1] * g != x[1]) {
    return Fail("Conv: ", std::to_string(x[1]), " input channels, weights of ", DimsText(wd), " and group ", std::to_string(g), " do not fit");
  }
  if (in.size() > 2 && in[2] && in[2]->dims != Dims{wd[0]}) return Fail("Conv: bias of ", DimsText(in[2]->dims), " for ", std::to_string(wd[0]), " outputs");
  std::vector<int64_t> k;
  ONNX_CHECK(kernelOf(n, x, &wd, &k));
  ONNX_CHECK(window(n, x, k, false, w));
  *group = g;
  return Ok();
}

Status convShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  Window w;
  int64_t g = 1;
  ONNX_CHECK(convGeometry(n, in, &w, &g));
  out[0].type = DType::Float;
  out[0].dims = outDims(in[0]->dims, in[1]->dims[0], w);
  int64_t count = 0;
  return Count(out[0].dims, &count);
}

// The valid output positions [lo, hi) along one dimension for kernel tap t: those whose
// input position o*s - pb + t*d lies inside [0, in).
void validRange(const Window& w, int i, int64_t t, int64_t* lo, int64_t* hi) {
  int64_t shift = t * w.d[i] - w.pb[i];  // input = o*s + shift
  int64_t a = shift >= 0 ? 0 : (-shift + w.s[i] - 1) / w.s[i];
  int64_t b = w.in[i] - shift <= 0 ? 0 : (w.in[i] - shift - 1) / w.s[i] + 1;
  *lo = std::min(a, w.out[i]);
  *hi = std::clamp<int64_t>(b, *lo, w.out[i]);
}

// One channel of a depthwise convolution: dst = bias plus the window of src under its
// kernel, an output row at a time so that the row being summed stays in the nearest
// cache while every tap adds into it; each element gets its taps in the kernel's order,
// as a plane-at-a-time sum would, and is clamped once they are in. cols[2 kw] and
// cols[2 kw + 1] are the valid output columns of tap kw (validRange).
ONNX_VECTOR_KERNEL void depthwise(const Window& w, const int64_t* cols, const float* src, const float* kern, float bias,
                                  const Clamp* clamp, float* dst) {
  const int64_t ow1 = w.out[2], sw = w.s[2];
  for (int64_t od = 0; od < w.out[0]; ++od) {
    for (int64_t oh = 0; oh < w.out[1]; ++oh) {
      float* out = dst + (od * w.out[1] + oh) * ow1;
      for (int64_t ow = 0; ow < ow1; ++ow) out[ow] = bias;
      for (int64_t kd = 0; kd < w.k[0]; ++kd) {
        int64_t id = od * w.s[0] - w.pb[0] + kd * w.d[0];
        if (id < 0 || id >= w.in[0]) continue;
        for (int64_t kh = 0; kh < w.k[1]; ++kh) {
          int64_t ih = oh * w.s[1] - w.pb[1] + kh * w.d[1];
          if (ih < 0 || ih >= w.in[1]) continue;
          const float* taps = kern + (kd * w.k[1] + kh) * w.k[2];
          for (int64_t kw = 0; kw < w.k[2]; ++kw) {
            const int64_t w0 = cols[2 * kw], w1 = cols[2 * kw + 1];
            const float kv = taps[kw];
            const float* row = src + (id * w.in[1] + ih) * w.in[2] - w.pb[2] + kw * w.d[2];
            if (sw == 1) {
              for (int64_t ow = w0; ow < w1; ++ow) out[ow] += kv * row[ow];
            } else if (sw == 2) {
              for (int64_t ow = w0; ow < w1; ++ow) out[ow] += kv * row[2 * ow];
            } else {
              for (int64_t ow = w0; ow < w1; ++ow) out[ow] += kv * row[ow * sw];
            }
          }
        }
      }
      if (clamp) {
        const float lo = clamp->lo, hi = clamp->hi;
        for (int64_t ow = 0; ow < ow1; ++ow) out[ow] = std::min(std::max(out[ow], lo), hi);
      }
    }
  }
}

// The depthwise channel of a plane (one depth, no padding along it) on AVX-512, strides
// of one or two across: 16 output columns a block, summed in a register over every tap
// and written once. A tap adds only into the columns where it lies inside the input
// (masks[b * k[2] + kw] for block b), each sum keeping the taps' order and each
// product rounded before it is added, so that every element is the plain kernel's.
// R output rows at once, each block's R sums being apart so that their additions overlap;
// KW, where not 0, is the kernel's width known when compiling.
template <int R, int KW>
__attribute__((target("avx512f,bmi2"), always_inline)) inline void depthwiseRows(const Window& w, const uint16_t* masks,
                                                                                 const float* src, const float* kern,
                                                                                 float bias, const Clamp* clamp,
                                                                                 float* dst, int64_t oh0) {
  const int64_t ow1 = w.out[2], kh1 = w.k[1], kw1 = KW ? KW : w.k[2], sw = w.s[2];
  const int64_t blocks = (ow1 + 15) / 16;
  const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  for (int64_t b = 0; b < blocks; ++b) {
    const int64_t j0 = b * 16;
    __m512 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm512_set1_ps(bias);
    for (int64_t kh = 0; kh < kh1; ++kh) {
      // Where a lane's input lies before the row or past it, its load is masked off.
      uintptr_t rows[R];
      bool in[R];
      for (int r = 0; r < R; ++r) {
        const int64_t ih = (oh0 + r) * w.s[1] - w.pb[1] + kh * w.d[1];
        in[r] = ih >= 0 && ih < w.in[1];
        rows[r] = reinterpret_cast<uintptr_t>(src) + static_cast<uintptr_t>(ih * w.in[2] * 4);
      }
      for (int64_t kw = 0; kw < kw1; ++kw) {
        const __mmask16 m = masks[b * kw1 + kw];
        if (!m) continue;
        const __m512 kv = _mm512_set1_ps(kern[kh * kw1 + kw]);
        const uintptr_t at = static_cast<uintptr_t>((j0 * sw - w.pb[2] + kw * w.d[2]) * 4);
        const uint32_t pair = sw == 1 ? 0 : _pdep_u32(m, 0x55555555u);
        // Masked loads are far slower than plain ones on some processors: a block whose
        // every lane lies inside the row (the 32nd float too, at a stride of two) is
        // read plainly.
        const bool whole = m == 0xFFFF && (sw == 1 || (j0 + 15) * 2 - w.pb[2] + kw * w.d[2] + 1 < w.in[2]);
        for (int r = 0; r < R; ++r) {
          if (!in[r]) continue;
          const float* p = reinterpret_cast<const float*>(rows[r] + at);
          __m512 x;
          if (sw == 1) {
            x = whole ? _mm512_loadu_ps(p) : _mm512_maskz_loadu_ps(m, p);
          } else if (whole) {
            x = _mm512_permutex2var_ps(_mm512_loadu_ps(p), evens, _mm512_loadu_ps(p + 16));
          } else {
            const __m512 lo = _mm512_maskz_loadu_ps(static_cast<__mmask16>(pair), p);
            const __m512 hi = _mm512_maskz_loadu_ps(static_cast<__mmask16>(pair >> 16), p + 16);
            x = _mm512_permutex2var_ps(lo, evens, hi);
          }
          acc[r] = whole ? _mm512_add_ps(acc[r], _mm512_mul_ps(kv, x))
                         : _mm512_mask_add_ps(acc[r], m, acc[r], _mm512_mul_ps(kv, x));
        }
      }
    }
    const int64_t left = ow1 - j0;
    const __mmask16 store = static_cast<__mmask16>(left >= 16 ? 0xFFFF : (1u << left) - 1);
    for (int r = 0; r < R; ++r) {
      __m512 v = acc[r];
      if (clamp) {
        // max(lo, v) and min(hi, v) answer v when it is NaN, as std::max(v, lo) does.
        v = ClampLanes(v, _mm512_set1_ps(clamp->lo), _mm512_set1_ps(clamp->hi));
      }
      _mm512_mask_storeu_ps(dst + (oh0 + r) * ow1 + j0, store, v);
    }
  }
}

// Zero floats kept before and after each row of a plane's copy (widthwise pads up to
// this many take the copy's way).
constexpr int64_t kMargin = 16;

// R output rows of a 3 x 3 depthwise channel whose every tap lies inside the input
// rows, from a copy of the plane whose rows have zero margins (padded, row pitch
// pitch, column 0 at padded[0]): every load is a plain one, the lanes a tap does not
// reach (masks, as depthwiseRows takes them) are left out of their sums, so that each
// element gets the same taps in the same order as in the plain kernel. S is the stride
// across.
template <int R, int S>
__attribute__((target("avx512f"), always_inline)) inline void depthwiseInner3(const Window& w, const uint16_t* masks,
                                                                              const float* padded, int64_t pitch,
                                                                              const float* kern, float bias,
                                                                              const Clamp* clamp, float* dst,
                                                                              int64_t oh0) {
  const int64_t ow1 = w.out[2], blocks = (ow1 + 15) / 16, sh = w.s[1];
  const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  __m512 kv[9];
  for (int t = 0; t < 9; ++t) kv[t] = _mm512_set1_ps(kern[t]);
  const float* rows[R];
  for (int r = 0; r < R; ++r) rows[r] = padded + ((oh0 + r) * sh - w.pb[1]) * pitch - w.pb[2];
  for (int64_t b = 0; b < blocks; ++b) {
    const int64_t at = b * 16 * S;
    __m512 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm512_set1_ps(bias);
#pragma GCC unroll 3
    for (int kh = 0; kh < 3; ++kh) {
#pragma GCC unroll 3
      for (int kw = 0; kw < 3; ++kw) {
        const __mmask16 m = masks[b * 3 + kw];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
          const float* p = rows[r] + kh * pitch + at + kw;
          const __m512 x = S == 1 ? _mm512_loadu_ps(p)
                                  : _mm512_permutex2var_ps(_mm512_loadu_ps(p), evens, _mm512_loadu_ps(p + 16));
          acc[r] = _mm512_mask_add_ps(acc[r], m, acc[r], _mm512_mul_ps(kv[kh * 3 + kw], x));
        }
      }
    }
    const int64_t left = ow1 - b * 16;
    const __mmask16 store = static_cast<__mmask16>(left >= 16 ? 0xFFFF : (1u << left) - 1);
    for (int r = 0; r < R; ++r) {
      __m512 v = acc[r];
      if (clamp) v = ClampLanes(v, _mm512_set1_ps(clamp->lo), _mm512_set1_ps(clamp->hi));
      _mm512_mask_storeu_ps(dst + (oh0 + r) * ow1 + b * 16, store, v);
    }
  }
}

// The last float past a row's start that the loads of a 3 x 3 depthwise row's blocks
// reach.
int64_t depthwise3Reach(const Window& w) {
  const int64_t blocks = (w.out[2] + 15) / 16, sw = w.s[2];
  return (blocks - 1) * 16 * sw - w.pb[2] + 2 + (sw == 1 ? 15 : 31);
}

// A 3 x 3 depthwise channel of a plane at most 32 wide whose output rows are at most 16
// wide: each output row one vector, each input row read whole into two and each tap's
// inputs picked out of them, so that a small plane costs few steps a row. The taps that
// lie outside the input are left out of the sums (masks[kw], as depthwiseRows takes
// them for its one block), in the plain kernel's order.
__attribute__((target("avx512f"))) void depthwiseNarrow(const Window& w, const uint16_t* masks, const float* src,
                                                        const float* kern, float bias, const Clamp* clamp,
                                                        float* dst) {
  const int64_t in1 = w.in[1], in2 = w.in[2], ow1 = w.out[2];
  const __mmask16 first = static_cast<__mmask16>(in2 >= 16 ? 0xFFFF : (1u << in2) - 1);
  const __mmask16 second = static_cast<__mmask16>(in2 <= 16 ? 0 : (1u << (in2 - 16)) - 1);
  const __mmask16 store = static_cast<__mmask16>((1u << ow1) - 1);
  __m512i idx[3];
  for (int kw = 0; kw < 3; ++kw) {
    alignas(64) int32_t lanes[16];
    for (int l = 0; l < 16; ++l) lanes[l] = static_cast<int32_t>((l * w.s[2] - w.pb[2] + kw) & 31);
    idx[kw] = _mm512_load_si512(lanes);
  }
  __m512 kv[9];
  for (int t = 0; t < 9; ++t) kv[t] = _mm512_set1_ps(kern[t]);
  const __m512 lo = _mm512_set1_ps(clamp ? clamp->lo : 0.0f), hi = _mm512_set1_ps(clamp ? clamp->hi : 0.0f);
  for (int64_t oh = 0; oh < w.out[1]; ++oh) {
    __m512 acc = _mm512_set1_ps(bias);
    for (int kh = 0; kh < 3; ++kh) {
      const int64_t ih = oh * w.s[1] - w.pb[1] + kh;
      if (ih < 0 || ih >= in1) continue;
      const float* row = src + ih * in2;
      const __m512 x0 = _mm512_maskz_loadu_ps(first, row);
      const __m512 x1 = second ? _mm512_maskz_loadu_ps(second, row + 16) : _mm512_setzero_ps();
#pragma GCC unroll 3
      for (int kw = 0; kw < 3; ++kw) {
        const __m512 v = _mm512_permutex2var_ps(x0, idx[kw], x1);
        acc = _mm512_mask_add_ps(acc, masks[kw], acc, _mm512_mul_ps(kv[kh * 3 + kw], v));
      }
    }
    if (clamp) acc = ClampLanes(acc, lo, hi);
    _mm512_mask_storeu_ps(dst + oh * ow1, store, acc);
  }
}

bool narrowPlane(const Window& w) { return w.out[2] <= 16 && w.in[2] <= 32; }

// A 3 x 3 depthwise channel of a plane, strides of one or two across: the rows whose
// taps all lie inside the input read padded (pitch floats a row), whose loads may reach
// up to kMargin floats before a row and up to depthwise3Reach past its start into
// readable memory, the lanes that lie outside being left out of the sums by the masks;
// the others read src (w.in[2] floats a row) with masked loads.
__attribute__((target("avx512f,bmi2"))) void depthwise3(const Window& w, const uint16_t* masks, const float* src,
                                                        const float* padded, int64_t pitch, const float* kern,
                                                        float bias, const Clamp* clamp, float* dst) {
  if (narrowPlane(w)) {
    depthwiseNarrow(w, masks, src, kern, bias, clamp, dst);
    return;
  }
  const int64_t sh = w.s[1];
  int64_t top = 0, bottom = w.out[1];
  while (top < bottom && top * sh - w.pb[1] < 0) ++top;
  while (bottom > top && (bottom - 1) * sh - w.pb[1] + 2 >= w.in[1]) --bottom;
  int64_t oh = 0;
  for (; oh < top; ++oh) depthwiseRows<1, 3>(w, masks, src, kern, bias, clamp, dst, oh);
  if (w.s[2] == 1) {
    for (; oh + 4 <= bottom; oh += 4) depthwiseInner3<4, 1>(w, masks, padded, pitch, kern, bias, clamp, dst, oh);
    for (; oh < bottom; ++oh) depthwiseInner3<1, 1>(w, masks, padded, pitch, kern, bias, clamp, dst, oh);
  } else {
    for (; oh + 4 <= bottom; oh += 4) depthwiseInner3<4, 2>(w, masks, padded, pitch, kern, bias, clamp, dst, oh);
    for (; oh < bottom; ++oh) depthwiseInner3<1, 2>(w, masks, padded, pitch, kern, bias, clamp, dst, oh);
  }
  for (; oh < w.out[1]; ++oh) depthwiseRows<1, 3>(w, masks, src, kern, bias, clamp, dst, oh);
}

// The depthwise channel of a plane (one depth, no padding along it) on AVX-512, strides
// of one or two across: 16 output columns a block, summed in registers over every tap
// and written once. A tap adds only into the columns where it lies inside the input
// (masks[b * k[2] + kw] for block b), each sum keeping the taps' order and each
// product rounded before it is added, so that every element is the plain kernel's.
// A 3 x 3 kernel runs the rows whose taps all lie inside the input from a copy of the
// plane with zero margins, where no load needs a mask or a bounds check.
__attribute__((target("avx512f,bmi2"))) void depthwise512(const Window& w, const uint16_t* masks, const float* src,
                                                          const float* kern, float bias, const Clamp* clamp,
                                                          float* dst) {
  int64_t oh = 0;
  if (w.k[1] == 3 && w.k[2] == 3 && w.d[1] == 1 && w.d[2] == 1 && narrowPlane(w)) {
    depthwiseNarrow(w, masks, src, kern, bias, clamp, dst);
    return;
  }
  if (w.k[1] == 3 && w.k[2] == 3 && w.d[1] == 1 && w.d[2] == 1 && w.pb[2] <= kMargin) {
    const int64_t sh = w.s[1], in1 = w.in[1], in2 = w.in[2];
    int64_t top = 0, bottom = w.out[1];
    while (top < bottom && top * sh - w.pb[1] < 0) ++top;
    while (bottom > top && (bottom - 1) * sh - w.pb[1] + 2 >= in1) --bottom;
    if (top < bottom) {
      const int64_t pitch = (kMargin + std::max(in2, depthwise3Reach(w) + 1) + 15) / 16 * 16;
      thread_local std::vector<float> copy;
      const size_t need = static_cast<size_t>(in1 * pitch + kMargin);
      if (copy.size() < need) copy.resize(need);
      float* padded = copy.data() + kMargin;
      for (int64_t ih = 0; ih < in1; ++ih) {
        float* row = padded + ih * pitch;
        std::memset(row - kMargin, 0, static_cast<size_t>(kMargin) * 4);
        std::memcpy(row, src + ih * in2, static_cast<size_t>(in2) * 4);
        std::memset(row + in2, 0, static_cast<size_t>(pitch - kMargin - in2) * 4);
      }
      depthwise3(w, masks, src, padded, pitch, kern, bias, clamp, dst);
      return;
    }
  }
  if (w.k[2] == 3) {
    for (; oh + 4 <= w.out[1]; oh += 4) depthwiseRows<4, 3>(w, masks, src, kern, bias, clamp, dst, oh);
    for (; oh < w.out[1]; ++oh) depthwiseRows<1, 3>(w, masks, src, kern, bias, clamp, dst, oh);
    return;
  }
  for (; oh + 4 <= w.out[1]; oh += 4) depthwiseRows<4, 0>(w, masks, src, kern, bias, clamp, dst, oh);
  for (; oh < w.out[1]; ++oh) depthwiseRows<1, 0>(w, masks, src, kern, bias, clamp, dst, oh);
}

bool haveAvx512Bmi2() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("bmi2");
  return yes;
}

// For each block of 16 output columns and each tap across, the columns where the tap
// lies inside the input (the masks depthwiseRows takes).
std::vector<uint16_t> depthwiseMasks(const Window& w) {
  const int64_t blocks = (w.out[2] + 15) / 16;
  std::vector<uint16_t> masks(static_cast<size_t>(blocks * w.k[2]), 0);
  for (int64_t kw = 0; kw < w.k[2]; ++kw) {
    int64_t w0, w1;
    validRange(w, 2, kw, &w0, &w1);
    for (int64_t b = 0; b < blocks; ++b) {
      uint32_t m = 0;
      for (int64_t l = 0; l < 16; ++l) {
        if (b * 16 + l >= w0 && b * 16 + l < w1) m |= 1u << l;
      }
      masks[static_cast<size_t>(b * w.k[2] + kw)] = static_cast<uint16_t>(m);
    }
  }
  return masks;
}

// The columns of output rows [r0, r1) (each row out[2] wide) of channels [0, cg) of src:
// one matrix row per channel and kernel tap, ld floats apart, zero where the tap falls
// in the padding.
void im2col(const Window& w, const float* src, int64_t cg, int64_t r0, int64_t r1, float* col, int64_t ld) {
  for (int64_t c = 0; c < cg; ++c) {
    for (int64_t kd = 0; kd < w.k[0]; ++kd) {
      for (int64_t kh = 0; kh < w.k[1]; ++kh) {
        for (int64_t kw = 0; kw < w.k[2]; ++kw) {
          int64_t w0, w1;
          validRange(w, 2, kw, &w0, &w1);
          float* dst = col;
          col += ld;
          for (int64_t r = r0; r < r1; ++r, dst += w.out[2]) {
            int64_t od = r / w.out[1], oh = r % w.out[1];
            int64_t id = od * w.s[0] - w.pb[0] + kd * w.d[0];
            int64_t ih = oh * w.s[1] - w.pb[1] + kh * w.d[1];
            if (id < 0 || id >= w.in[0] || ih < 0 || ih >= w.in[1]) {
              std::memset(dst, 0, static_cast<size_t>(w.out[2]) * 4);
              continue;
            }
            const float* row = src + ((c * w.in[0] + id) * w.in[1] + ih) * w.in[2] - w.pb[2] + kw * w.d[2];
            for (int64_t ow = 0; ow < w0; ++ow) dst[ow] = 0;
            if (w.s[2] == 1) {
              std::memcpy(dst + w0, row + w0, static_cast<size_t>(w1 - w0) * 4);
            } else {
              for (int64_t ow = w0; ow < w1; ++ow) dst[ow] = row[ow * w.s[2]];
            }
            for (int64_t ow = w1; ow < w.out[2]; ++ow) dst[ow] = 0;
          }
        }
      }
    }
  }
}

// The most floats one column buffer holds; wider convolutions go a band of rows at a time.
constexpr int64_t kColumnFloats = int64_t{4} << 20;

Status convWith(const Node& n, TensorIn in, std::vector<Tensor>& out, const Clamp* clamp) {
  std::vector<Meta> metas(in.size());
  std::vector<const Meta*> mp(in.size(), nullptr);
  for (size_t i = 0; i < in.size(); ++i) {
    if (!in[i]) continue;
    metas[i].type = in[i]->type;
    metas[i].dims = in[i]->dims;
    mp[i] = &metas[i];
  }
  Window w;
  int64_t g = 1;
  ONNX_CHECK(convGeometry(n, mp, &w, &g));
  Tensor& y = out[0];
  Alloc(y);
  const Tensor &x = *in[0], &wt = *in[1];
  int64_t N = x.dims[0], C = x.dims[1], M = wt.dims[0];
  int64_t cg = C / g, mg = M / g, K = cg * w.kSize(), P = w.outSize(), S = w.inSize();
  const float* px = x.data<float>();
  const float* pw = wt.data<float>();
  float* py = y.data<float>();
  const float* bias = in.size() > 2 && in[2] ? in[2]->data<float>() : nullptr;
  if (N == 0 || M == 0 || P == 0) return Ok();
  if (g == C && mg == 1 && cg == 1) {
    // Channels apart, as many at once as the workers take. A depthwise operation costs
    // about ten of a product's (it reads its input for few sums, and a small plane
    // spends most of its time at its edges), which is what the workers' share counts.
    const double flops = 20.0 * static_cast<double>(N * C) * static_cast<double>(P) * static_cast<double>(w.kSize());
    if (N * C > INT_MAX) return Fail("Conv: too large");
    std::vector<int64_t> cols(static_cast<size_t>(2 * w.k[2]));
    for (int64_t kw = 0; kw < w.k[2]; ++kw) validRange(w, 2, kw, &cols[2 * kw], &cols[2 * kw + 1]);
    const bool plane = w.k[0] == 1 && w.in[0] == 1 && w.out[0] == 1 && w.pb[0] == 0 && (w.s[2] == 1 || w.s[2] == 2);
    std::vector<uint16_t> masks;
    if (plane && haveAvx512Bmi2()) masks = depthwiseMasks(w);
    // A few channels a task, so that small planes do not cost a hand-over each.
    const int64_t per = std::clamp<int64_t>(4096 / std::max<int64_t>(P * w.kSize(), 1), 1, 64);
    const int64_t tasks = (N * C + per - 1) / per;
    ParallelFor(static_cast<int>(tasks), flops, [&](int t) {
      for (int64_t i = t * per; i < std::min(N * C, (t + 1) * per); ++i) {
        const int64_t c = i % C;
        const float bc = bias ? bias[c] : 0.0f;
        if (!masks.empty()) {
          depthwise512(w, masks.data(), px + i * S, pw + c * w.kSize(), bc, clamp, py + i * P);
        } else {
          depthwise(w, cols.data(), px + i * S, pw + c * w.kSize(), bc, clamp, py + i * P);
        }
      }
    });
    return Ok();
  }
  bool pointwise = w.kSize() == 1 && w.s[0] * w.s[1] * w.s[2] == 1 && w.pb[0] + w.pb[1] + w.pb[2] == 0 &&
                   w.pe[0] + w.pe[1] + w.pe[2] == 0;
  if (K > INT_MAX || P > INT_MAX || mg > INT_MAX) return Fail("Conv: too large");
  // The weights as packed at load, where these are the bytes they were packed from.
  const PackedRows* packed = g == 1 && n.packed && wt.bytes == n.packedFrom && n.packed->M == M && n.packed->K == K
                                 ? n.packed.get()
                                 : nullptr;
  int64_t rows = w.out[0] * w.out[1];
  int64_t band = std::clamp<int64_t>(kColumnFloats / std::max<int64_t>(K * w.out[2], 1), 1, rows);
  std::vector<float> col(pointwise ? 0 : static_cast<size_t>(K * band * w.out[2]));
  for (int64_t b = 0; b < N; ++b) {
    for (int64_t gi = 0; gi < g; ++gi) {
      const float* src = px + (b * C + gi * cg) * S;
      const float* kern = pw + gi * mg * K;
      float* dst = py + (b * M + gi * mg) * P;
      const float* rowBias = bias ? bias + gi * mg : nullptr;
      if (pointwise && packed) {
        SgemmPacked(*packed, static_cast<int>(P), src, static_cast<int>(P), false, dst, static_cast<int>(P), clamp,
                    rowBias);
        continue;
      }
      if (pointwise) {
        Sgemm(false, false, static_cast<int>(mg), static_cast<int>(P), static_cast<int>(K), 1.0f, kern,
              static_cast<int>(K), src, static_cast<int>(P), 0.0f, dst, static_cast<int>(P), clamp, rowBias);
        continue;
      }
      for (int64_t r0 = 0; r0 < rows; r0 += band) {
        int64_t r1 = std::min(rows, r0 + band);
        int64_t width = (r1 - r0) * w.out[2];
        // The copy is as much memory traffic as the product and parts of rows are apart,
        // so it is spread over the workers too, a few rows a task.
        const int64_t per = std::max<int64_t>(1, 4096 / std::max<int64_t>(K * w.out[2], 1));
        const int64_t parts = (r1 - r0 + per - 1) / per;
        ParallelFor(static_cast<int>(parts), 20.0 * static_cast<double>(K * width), [&](int t) {
          const int64_t a = r0 + t * per, b = std::min(r1, a + per);
          im2col(w, src, cg, a, b, col.data() + (a - r0) * w.out[2], width);
        });
        if (packed) {
          SgemmPacked(*packed, static_cast<int>(width), col.data(), static_cast<int>(width), false, dst + r0 * w.out[2],
                      static_cast<int>(P), clamp, rowBias);
          continue;
        }
        Sgemm(false, false, static_cast<int>(mg), static_cast<int>(width), static_cast<int>(K), 1.0f, kern,
              static_cast<int>(K), col.data(), static_cast<int>(width), 0.0f, dst + r0 * w.out[2],
              static_cast<int>(P), clamp, rowBias);
      }
    }
  }
  return Ok();
}

Status convRun(const Node& n, int64_t, TensorIn in, std::vector<Tensor>& out) { return convWith(n, in, out, nullptr); }

Status convClamped(const Node& n, int64_t, TensorIn in, std::vector<Tensor>& out, const Clamp& clamp) {
  return convWith(n, in, out, &clamp);
}

bool isPointwise(const Window& w) {
  return w.kSize() == 1 && w.s[0] * w.s[1] * w.s[2] == 1 && w.pb[0] + w.pb[1] + w.pb[2] == 0 &&
         w.pe[0] + w.pe[1] + w.pe[2] == 0;
}

std::vector<Meta> metasOf(TensorIn in) {
  std::vector<Meta> metas(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (!in[i]) continue;
    metas[i].type = in[i]->type;
    metas[i].dims = in[i]->dims;
  }
  return metas;
}

// A chain of a dense convolution of a plane whose weights were packed at load, the
// 3 x 3 depthwise one reading its result and, where that result is too large for the
// core's cache, the pointwise one reading it in turn, with their windows.
struct Chain {
  Window pw, dw, tail;
  int64_t channels = 0;     // of the results between the first links
  int64_t outChannels = 0;  // of the tail's result
  bool hasTail = false;
};

// The least bytes of a depthwise result that the chain takes the pointwise convolution
// reading it in for: a smaller one is still in the cache when that one reads it.
constexpr int64_t kTailBytes = int64_t{1} << 20;

// A dense convolution of a plane (pointwise where asked) whose weights were packed at load.
bool packedOn(const Node& n, MetaIn in, const Meta& x, bool pointwise, Window* w) {
  if (n.op != "Conv" || in.size() < 2 || !in[1] || x.dims.size() != 4) return false;
  std::vector<const Meta*> all(in.begin(), in.end());
  all[0] = &x;
  int64_t g = 0;
  return convGeometry(n, all, w, &g) && g == 1 && (!pointwise || isPointwise(*w)) && n.packed &&
         n.packed->M == in[1]->dims[0] && n.packed->K == x.dims[1] * w->kSize();
}

// ins[i] are link i's inputs, the first of each after the head left null.
bool chainOf(std::span<const Node* const> nodes, std::span<const MetaIn> ins, Chain* out) {
  if (nodes.size() < 2 || nodes.size() > 3 || !haveAvx512Bmi2()) return false;
  if (ins[0].empty() || !ins[0][0] || ins[0][0]->dims.size() != 4) return false;
  if (!packedOn(*nodes[0], ins[0], *ins[0][0], false, &out->pw)) return false;
  const int64_t M = ins[0][1]->dims[0];
  Meta mid{DType::Float, outDims(ins[0][0]->dims, M, out->pw), std::nullopt};
  std::vector<const Meta*> in(ins[1].begin(), ins[1].end());
  if (nodes[1]->op != "Conv" || in.size() < 2 || !in[1]) return false;
  in[0] = &mid;
  int64_t gb = 0;
  if (!convGeometry(*nodes[1], in, &out->dw, &gb)) return false;
  const Window& w = out->dw;
  out->channels = M;
  if (!(gb == M && in[1]->dims[0] == M && w.k[1] == 3 && w.k[2] == 3 && w.d[1] == 1 && w.d[2] == 1 &&
        (w.s[2] == 1 || w.s[2] == 2) && w.pb[2] <= kMargin)) {
    return false;
  }
  out->hasTail = nodes.size() == 3;
  if (!out->hasTail) return true;
  Meta dwOut{DType::Float, outDims(mid.dims, M, w), std::nullopt};
  if (M * w.outSize() * 4 < kTailBytes || !packedOn(*nodes[2], ins[2], dwOut, true, &out->tail)) return false;
  out->outChannels = ins[2][1]->dims[0];
  return true;
}

bool convChains(std::span<const MetaLink> links) {
  std::vector<const Node*> nodes;
  std::vector<MetaIn> ins;
  for (const MetaLink& l : links) {
    nodes.push_back(l.node);
    ins.push_back(l.in);
  }
  Chain g;
  return links[0].in.size() > 1 && links[0].in[1] && links[0].in[1]->value && chainOf(nodes, ins, &g);
}

// The most bytes of the result between the first links that a band holds: it is written
// and read again while it is still in the core's own cache.
constexpr int64_t kBandBytes = int64_t{256} << 10;

// The pointwise convolution, the depthwise one reading its result and the pointwise one
// reading that where the chain has it, a band of output rows at a time: the first
// result of the input rows a band reads goes into a buffer of the task's own, the rows
// the band before it read too being kept, the depthwise convolution reads it there and
// writes the band's rows, into a second buffer where the last link reads them. Each
// element is the sum the nodes would give run one after the other.
Status convChain(std::span<const TensorLink> links, std::vector<Tensor>& out) {
  std::vector<std::vector<Meta>> metas;
  std::vector<std::vector<const Meta*>> ptrs;
  std::vector<const Node*> nodes;
  for (const TensorLink& l : links) {
    metas.push_back(metasOf(l.in));
    std::vector<const Meta*> p;
    for (size_t i = 0; i < l.in.size(); ++i) p.push_back(l.in[i] ? &metas.back()[i] : nullptr);
    ptrs.push_back(std::move(p));
    nodes.push_back(l.node);
  }
  std::vector<MetaIn> ins(ptrs.begin(), ptrs.end());
  Chain g;
  bool fits = chainOf(nodes, ins, &g) && links[0].in[1]->bytes == nodes[0]->packedFrom &&
              (!g.hasTail || links[2].in[1]->bytes == nodes[2]->packedFrom);
  if (!fits) {
    // Weights other than those packed: one node after the other, each result whole.
    std::vector<Tensor> mid(1);
    const Tensor* prev = nullptr;
    for (size_t i = 0; i < links.size(); ++i) {
      std::vector<const Tensor*> in(links[i].in.begin(), links[i].in.end());
      if (i > 0) in[0] = prev;
      std::vector<Meta> m = metasOf(in);
      std::vector<const Meta*> mp;
      for (size_t k = 0; k < m.size(); ++k) mp.push_back(in[k] ? &m[k] : nullptr);
      std::vector<Meta> shaped(1);
      ONNX_CHECK(convShape(*links[i].node, 0, mp, shaped));
      std::vector<Tensor> res(1);
      res[0].type = DType::Float;
      res[0].dims = shaped[0].dims;
      ONNX_CHECK(convWith(*links[i].node, in, i + 1 == links.size() ? out : res, links[i].clamp));
      if (i + 1 < links.size()) {
        mid[0] = std::move(res[0]);
        prev = &mid[0];
      }
    }
    return Ok();
  }
  Tensor& y = out[0];
  Alloc(y);
  const Tensor& x = *links[0].in[0];
  const Window& dw = g.dw;
  // The head's input is C x IH x IW, its result (the depthwise one's input) M x H x W.
  const Window& wa = g.pw;
  const int64_t N = x.dims[0], C = x.dims[1], IS = x.dims[2] * x.dims[3], H = wa.out[1], W = wa.out[2];
  const int64_t M = g.channels, K = C * wa.kSize();
  const bool pointwise = isPointwise(wa);
  const int64_t OH = dw.out[1], OW = dw.out[2], sh = dw.s[1], pad = dw.pb[1];
  const int64_t Mo = g.hasTail ? g.outChannels : M;
  if (N == 0 || M == 0 || OH == 0 || OW == 0 || Mo == 0) return Ok();
  if (M > INT_MAX || IS > INT_MAX || H * W > INT_MAX || OH * OW > INT_MAX) return Fail("Conv: too large");
  const PackedRows& packed = *nodes[0]->packed;
  auto biasOf = [](const TensorLink& l) { return l.in.size() > 2 && l.in[2] ? l.in[2]->data<float>() : nullptr; };
  const float* pa = biasOf(links[0]);
  const float* kern = links[1].in[1]->data<float>();
  const float* pb = biasOf(links[1]);
  const float* pt = g.hasTail ? biasOf(links[2]) : nullptr;
  const std::vector<uint16_t> masks = depthwiseMasks(dw);
  const double flops = 2.0 * static_cast<double>(N * M * K * H * W) + 20.0 * static_cast<double>(N * M * OH * OW) * 9 +
                       2.0 * static_cast<double>(N * Mo * M * OH * OW) * (g.hasTail ? 1 : 0);
  const int threads = ParallelThreads(flops);
  // Without a last link, the channels apart, a share a task and two a thread where there
  // are several: each task reads the whole input, but works out no row twice. The last
  // link reads every channel of a row, so a chain with it goes a stripe of rows a task,
  // the rows shared at the stripes' edges worked out twice.
  const int64_t align = PackedRowsAlign(), strips = (M + align - 1) / align;
  const int64_t groups = threads <= 1 || g.hasTail ? 1 : std::min<int64_t>(strips, 2 * threads);
  const int64_t per = (strips + groups - 1) / groups * align;
  const int64_t shares = (M + per - 1) / per;
  const int64_t stripes = threads <= 1 || !g.hasTail ? 1 : std::clamp<int64_t>(OH / 8, 1, 2 * threads);
  // Input rows a band holds at most, and output rows it gives.
  const int64_t rowBytes = std::min(per, M) * W * 4;
  const int64_t rows = std::clamp<int64_t>(kBandBytes / std::max<int64_t>(rowBytes, 1), 3, (OH - 1) * sh + 3);
  const int64_t band = std::max<int64_t>(1, (rows - 3) / sh + 1), cap = (band - 1) * sh + 3;
  // Floats before and after the buffer that the depthwise kernel's loads may reach.
  const int64_t before = kMargin, after = std::max<int64_t>(depthwise3Reach(dw) + 1 - W, 0) + 16;
  const float* px = x.data<float>();
  float* py = y.data<float>();
  const Clamp* ca = links[0].clamp;
  const Clamp* cb = links[1].clamp;
  const Clamp* ct = g.hasTail ? links[2].clamp : nullptr;
  ParallelFor(static_cast<int>(N * stripes * shares), flops, [&](int t) {
    const int64_t n = t / (stripes * shares), part = t / shares % stripes, c0 = t % shares * per;
    const int64_t mc = std::min(M, c0 + per) - c0;
    const int64_t first = part * OH / stripes, last = (part + 1) * OH / stripes;
    thread_local std::vector<float> buffer, rowsOut, cols;
    const size_t need = static_cast<size_t>(before + mc * cap * W + after);
    if (buffer.size() < need) buffer.assign(need, 0.0f);
    if (g.hasTail && rowsOut.size() < static_cast<size_t>(M * band * OW)) rowsOut.resize(static_cast<size_t>(M * band * OW));
    float* base = buffer.data() + before;
    if (!pointwise && cols.size() < static_cast<size_t>(K * cap * W)) cols.resize(static_cast<size_t>(K * cap * W));
    const float* src = px + n * C * IS;
    int64_t ha = 0, hb = 0;  // the input rows the buffer holds
    for (int64_t o0 = first; o0 < last; o0 += band) {
      const int64_t o1 = std::min(last, o0 + band);
      const int64_t lo = std::max<int64_t>(0, o0 * sh - pad), hi = std::min<int64_t>(H, (o1 - 1) * sh - pad + 3);
      int64_t kept = 0;
      if (lo >= ha && lo < hb) {
        kept = hb - lo;
        if (lo > ha) {
          for (int64_t c = 0; c < mc; ++c) {
            float* p = base + c * cap * W;
            std::memmove(p, p + (lo - ha) * W, static_cast<size_t>(kept * W) * 4);
          }
        }
      }
      if (lo + kept < hi) {
        // A pointwise head reads its input's rows in place, a windowed one their columns.
        const int64_t width = (hi - lo - kept) * W;
        const float* b = src + (lo + kept) * W;
        int64_t ldb = IS;
        if (!pointwise) {
          im2col(wa, src, C, lo + kept, hi, cols.data(), width);
          b = cols.data();
          ldb = width;
        }
        SgemmPackedHere(packed, static_cast<int>(c0), static_cast<int>(mc), static_cast<int>(width), b,
                        static_cast<int>(ldb), base + kept * W, static_cast<int>(cap * W), ca, pa ? pa + c0 : nullptr);
      }
      ha = lo;
      hb = hi;
      Window w = dw;
      w.in[1] = hi - lo;
      w.pb[1] = pad + lo - o0 * sh;
      w.out[1] = o1 - o0;
      for (int64_t c = 0; c < mc; ++c) {
        const float* plane = base + c * cap * W;
        float* dst = g.hasTail ? rowsOut.data() + c * band * OW : py + (n * M + c0 + c) * OH * OW + o0 * OW;
        depthwise3(w, masks.data(), plane, plane, W, kern + (c0 + c) * 9, pb ? pb[c0 + c] : 0.0f, cb, dst);
      }
      if (g.hasTail) {
        SgemmPackedHere(*nodes[2]->packed, 0, static_cast<int>(Mo), static_cast<int>((o1 - o0) * OW), rowsOut.data(),
                        static_cast<int>(band * OW), py + n * Mo * OH * OW + o0 * OW, static_cast<int>(OH * OW), ct, pt);
      }
    }
  });
  return Ok();
}

// A dense convolution's weights with fixed values, M x (C k...), packed once for its
// products.
void convPrepare(Node& n, const Model& m) {
  if (n.inputs.size() < 2 || n.intAttr("group", 1) != 1) return;
  auto it = m.initializers.find(n.inputs[1]);
  if (it == m.initializers.end()) return;
  const Tensor& wt = it->second;
  if (wt.type != DType::Float || wt.dims.size() < 3 || !wt.bytes) return;
  int64_t count = 0;
  if (!Count(wt.dims, &count) || count == 0 || wt.bytes->size() < wt.byteSize()) return;
  const int64_t M = wt.dims[0], K = count / M;
  if (M > INT_MAX || K > INT_MAX) return;
  n.packed = PackRows(static_cast<int>(M), static_cast<int>(K), wt.data<float>(), static_cast<int>(K));
  if (n.packed) n.packedFrom = wt.bytes;
}

Status poolGeometry(const Node& n, MetaIn in, Window* w) {
  ONNX_CHECK(Need(n.op, in, 0));
  if (in[0]->type != DType::Float) return Fail(n.op, ": elements of ", TypeName(in[0]->type), " are not supported");
  const Dims& x = in[0]->dims;
  ONNX_CHECK(spatialRank(n, x));
  std::vector<int64_t> k;
  ONNX_CHECK(kernelOf(n, x, nullptr, &k));
  return window(n, x, k, n.intAttr("ceil_mode", 0) != 0, w);
}

Status poolShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  Window w;
  ONNX_CHECK(poolGeometry(n, in, &w));
  for (Meta& m : out) m.dims = outDims(in[0]->dims, in[0]->dims[1], w);
  out[0].type = DType::Float;
  if (out.size() > 1) {
    if (n.op != "MaxPool" || out.size() > 2) return Fail(n.op, ": too many outputs");
    out[1].type = DType::Int64;
  }
  return Ok();
}

Window poolWindow(const Node& n, const Tensor& x) {
  Meta m{x.type, x.dims, std::nullopt};
  const Meta* mp[] = {&m};
  Window w;
  (void)poolGeometry(n, mp, &w);  // checked by the shape step
  return w;
}

// Calls f(plane, od, oh, ow, i) for every output position of every plane, i being the
// position's index inside its plane.
template <class F>
void eachOutput(const Window& w, int64_t planes, F f) {
  for (int64_t pl = 0; pl < planes; ++pl) {
    int64_t i = 0;
    for (int64_t od = 0; od < w.out[0]; ++od) {
      for (int64_t oh = 0; oh < w.out[1]; ++oh) {
        for (int64_t ow = 0; ow < w.out[2]; ++ow, ++i) f(pl, od, oh, ow, i);
      }
    }
  }
}

Status maxPoolRun(const Node& n, int64_t, TensorIn in, std::vector<Tensor>& out) {
  const Tensor& x = *in[0];
  Window w = poolWindow(n, x);
  Alloc(out[0]);
  bool indices = out.size() > 1 && !n.outputs[1].empty();
  if (indices) Alloc(out[1]);
  bool colMajor = n.intAttr("storage_order", 0) != 0;
  int64_t S = w.inSize(), P = w.outSize();
  const float* px = x.data<float>();
  float* py = out[0].data<float>();
  eachOutput(w, x.dims[0] * x.dims[1], [&](int64_t pl, int64_t od, int64_t oh, int64_t ow, int64_t at) {
    const float* src = px + pl * S;
    float best = -std::numeric_limits<float>::infinity();
    int64_t bi = -1, bd = 0, bh = 0, bw = 0;
    for (int64_t kd = 0; kd < w.k[0]; ++kd) {
      int64_t id = od * w.s[0] - w.pb[0] + kd * w.d[0];
      if (id < 0 || id >= w.in[0]) continue;
      for (int64_t kh = 0; kh < w.k[1]; ++kh) {
        int64_t ih = oh * w.s[1] - w.pb[1] + kh * w.d[1];
        if (ih < 0 || ih >= w.in[1]) continue;
        for (int64_t kw = 0; kw < w.k[2]; ++kw) {
          int64_t iw = ow * w.s[2] - w.pb[2] + kw * w.d[2];
          if (iw < 0 || iw >= w.in[2]) continue;
          float v = src[(id * w.in[1] + ih) * w.in[2] + iw];
          if (bi < 0 || v > best) {
            best = v;
            bi = (id * w.in[1] + ih) * w.in[2] + iw;
            bd = id;
            bh = ih;
            bw = iw;
          }
        }
      }
    }
    py[pl * P + at] = best;
    if (indices) {
      int64_t flat = colMajor ? (bw * w.in[1] + bh) * w.in[0] + bd : bi;
      out[1].data<int64_t>()[pl * P + at] = pl * S + std::max<int64_t>(flat, 0);
    }
  });
  return Ok();
}

Status avgPoolRun(const Node& n, int64_t, TensorIn in, std::vector<Tensor>& out) {
  const Tensor& x = *in[0];
  Window w = poolWindow(n, x);
  Alloc(out[0]);
  bool includePad = n.intAttr("count_include_pad", 0) != 0;
  int64_t S = w.inSize(), P = w.outSize();
  const float* px = x.data<float>();
  float* py = out[0].data<float>();
  eachOutput(w, x.dims[0] * x.dims[1], [&](int64_t pl, int64_t od, int64_t oh, int64_t ow, int64_t at) {
    const float* src = px + pl * S;
    double sum = 0;
    int64_t count = 0, padded = 0;
    for (int64_t kd = 0; kd < w.k[0]; ++kd) {
      int64_t id = od * w.s[0] - w.pb[0] + kd * w.d[0];
      bool inD = id >= 0 && id < w.in[0], padD = id >= -w.pb[0] && id < w.in[0] + w.pe[0];
      for (int64_t kh = 0; kh < w.k[1]; ++kh) {
        int64_t ih = oh * w.s[1] - w.pb[1] + kh * w.d[1];
        bool inH = ih >= 0 && ih < w.in[1], padH = ih >= -w.pb[1] && ih < w.in[1] + w.pe[1];
        for (int64_t kw = 0; kw < w.k[2]; ++kw) {
          int64_t iw = ow * w.s[2] - w.pb[2] + kw * w.d[2];
          bool inW = iw >= 0 && iw < w.in[2], padW = iw >= -w.pb[2] && iw < w.in[2] + w.pe[2];
          if (padD && padH && padW) ++padded;
          if (!(inD && inH && inW)) continue;
          sum += src[(id * w.in[1] + ih) * w.in[2] + iw];
          ++count;
        }
      }
    }
    int64_t div = includePad ? padded : count;
    py[pl * P + at] = div ? static_cast<float>(sum / static_cast<double>(div)) : 0.0f;
  });
  return Ok();
}

Status globalShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need(n.op, in, 0));
  if (in[0]->type != DType::Float) return Fail(n.op, ": elements of ", TypeName(in[0]->type), " are not supported");
  const Dims& x = in[0]->dims;
  if (x.size() < 2) return Fail(n.op, ": input of ", DimsText(x), " has no channels");
  Dims o = x;
  for (size_t i = 2; i < o.size(); ++i) o[i] = 1;
  out[0].type = DType::Float;
  out[0].dims = std::move(o);
  return Ok();
}

Status globalRun(const Node&, int64_t, TensorIn in, std::vector<Tensor>& out) {
  const Tensor& x = *in[0];
  Alloc(out[0]);
  int64_t planes = x.dims[0] * x.dims[1];
  int64_t S = planes ? x.elems() / planes : 0;
  const float* px = x.data<float>();
  float* py = out[0].data<float>();
  for (int64_t pl = 0; pl < planes; ++pl) {
    double sum = 0;
    for (int64_t i = 0; i < S; ++i) sum += px[pl * S + i];
    py[pl] = S ? static_cast<float>(sum / static_cast<double>(S)) : 0.0f;
  }
  return Ok();
}

const OpDef kOps[] = {
    {"Conv", convShape, convRun, 1, convClamped, convPrepare, convChains, convChain},
    {"MaxPool", poolShape, maxPoolRun, 2},
    {"AveragePool", poolShape, avgPoolRun},
    {"GlobalAveragePool", globalShape, globalRun},
};

}  // namespace

std::span<const OpDef> ConvOps() { return kOps; }

}  // namespace zar::vision::onnx
