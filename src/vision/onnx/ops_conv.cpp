// The windowed operators: Conv (groups, depthwise, pads, strides, dilations, auto_pad),
// MaxPool, AveragePool and GlobalAveragePool, over one to three spatial dimensions.
#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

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

// One channel of a depthwise convolution: dst += the window of src under its kernel.
void depthwise(const Window& w, const float* src, const float* kern, float* dst) {
  for (int64_t kd = 0; kd < w.k[0]; ++kd) {
    int64_t d0, d1;
    validRange(w, 0, kd, &d0, &d1);
    for (int64_t kh = 0; kh < w.k[1]; ++kh) {
      int64_t h0, h1;
      validRange(w, 1, kh, &h0, &h1);
      for (int64_t kw = 0; kw < w.k[2]; ++kw) {
        int64_t w0, w1;
        validRange(w, 2, kw, &w0, &w1);
        float kv = kern[(kd * w.k[1] + kh) * w.k[2] + kw];
        for (int64_t od = d0; od < d1; ++od) {
          int64_t id = od * w.s[0] - w.pb[0] + kd * w.d[0];
          for (int64_t oh = h0; oh < h1; ++oh) {
            int64_t ih = oh * w.s[1] - w.pb[1] + kh * w.d[1];
            const float* row = src + (id * w.in[1] + ih) * w.in[2] - w.pb[2] + kw * w.d[2];
            float* out = dst + (od * w.out[1] + oh) * w.out[2];
            if (w.s[2] == 1) {
              for (int64_t ow = w0; ow < w1; ++ow) out[ow] += kv * row[ow];
            } else {
              for (int64_t ow = w0; ow < w1; ++ow) out[ow] += kv * row[ow * w.s[2]];
            }
          }
        }
      }
    }
  }
}

// The columns of output rows [r0, r1) (each row out[2] wide) of channels [0, cg) of src:
// one matrix row per channel and kernel tap, zero where the tap falls in the padding.
void im2col(const Window& w, const float* src, int64_t cg, int64_t r0, int64_t r1, float* col) {
  int64_t width = (r1 - r0) * w.out[2];
  for (int64_t c = 0; c < cg; ++c) {
    for (int64_t kd = 0; kd < w.k[0]; ++kd) {
      for (int64_t kh = 0; kh < w.k[1]; ++kh) {
        for (int64_t kw = 0; kw < w.k[2]; ++kw) {
          int64_t w0, w1;
          validRange(w, 2, kw, &w0, &w1);
          float* dst = col;
          col += width;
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

Status convRun(const Node& n, int64_t, TensorIn in, std::vector<Tensor>& out) {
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
  if (in.size() > 2 && in[2]) {
    const float* b = in[2]->data<float>();
    for (int64_t i = 0; i < N * M; ++i) std::fill(py + i * P, py + (i + 1) * P, b[i % M]);
  } else {
    std::fill(py, py + N * M * P, 0.0f);  // the depthwise path adds into it
  }
  float beta = in.size() > 2 && in[2] ? 1.0f : 0.0f;
  bool pointwise = w.kSize() == 1 && w.s[0] * w.s[1] * w.s[2] == 1 && w.pb[0] + w.pb[1] + w.pb[2] == 0 &&
                   w.pe[0] + w.pe[1] + w.pe[2] == 0;
  if (N == 0 || M == 0 || P == 0) return Ok();
  if (K > INT_MAX || P > INT_MAX || mg > INT_MAX) return Fail("Conv: too large");
  if (g == C && mg == 1 && cg == 1) {
    for (int64_t b = 0; b < N; ++b) {
      for (int64_t c = 0; c < C; ++c) depthwise(w, px + (b * C + c) * S, pw + c * w.kSize(), py + (b * M + c) * P);
    }
    return Ok();
  }
  int64_t rows = w.out[0] * w.out[1];
  int64_t band = std::clamp<int64_t>(kColumnFloats / std::max<int64_t>(K * w.out[2], 1), 1, rows);
  std::vector<float> col(pointwise ? 0 : static_cast<size_t>(K * band * w.out[2]));
  for (int64_t b = 0; b < N; ++b) {
    for (int64_t gi = 0; gi < g; ++gi) {
      const float* src = px + (b * C + gi * cg) * S;
      const float* kern = pw + gi * mg * K;
      float* dst = py + (b * M + gi * mg) * P;
      if (pointwise) {
        Sgemm(false, false, static_cast<int>(mg), static_cast<int>(P), static_cast<int>(K), 1.0f, kern,
              static_cast<int>(K), src, static_cast<int>(P), beta, dst, static_cast<int>(P));
        continue;
      }
      for (int64_t r0 = 0; r0 < rows; r0 += band) {
        int64_t r1 = std::min(rows, r0 + band);
        int64_t width = (r1 - r0) * w.out[2];
        im2col(w, src, cg, r0, r1, col.data());
        Sgemm(false, false, static_cast<int>(mg), static_cast<int>(width), static_cast<int>(K), 1.0f, kern,
              static_cast<int>(K), col.data(), static_cast<int>(width), beta, dst + r0 * w.out[2],
              static_cast<int>(P));
      }
    }
  }
  return Ok();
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
    {"Conv", convShape, convRun},
    {"MaxPool", poolShape, maxPoolRun, 2},
    {"AveragePool", poolShape, avgPoolRun},
    {"GlobalAveragePool", globalShape, globalRun},
};

}  // namespace

std::span<const OpDef> ConvOps() { return kOps; }

}  // namespace zar::vision::onnx
