// The arithmetic operators: Add, Sub, Mul and Div with multidirectional broadcasting,
// Relu, Clip, BatchNormalization (inference), Softmax and Gemm.
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "vision/onnx/gemm.h"
#include "vision/onnx/ops.h"

namespace zar::vision::onnx {
namespace {

bool numeric(DType t) { return t == DType::Float || t == DType::Int32 || t == DType::Int64; }

Status typeError(const Node& n, DType t) { return Fail(n.op, ": elements of ", TypeName(t), " are not supported"); }

template <class T, class F>
void broadcastApply(const Tensor& a, const Tensor& b, Tensor& y, F f) {
  const T* pa = a.data<T>();
  const T* pb = b.data<T>();
  T* py = y.data<T>();
  int64_t n = y.elems();
  if (n == 0) return;
  if (a.dims == y.dims && b.dims == y.dims) {
    for (int64_t i = 0; i < n; ++i) py[i] = f(pa[i], pb[i]);
    return;
  }
  if (a.dims == y.dims && b.elems() == 1) {
    T v = pb[0];
    for (int64_t i = 0; i < n; ++i) py[i] = f(pa[i], v);
    return;
  }
  const size_t r = y.dims.size();
  std::vector<int64_t> sa = BroadcastStrides(a.dims, y.dims), sb = BroadcastStrides(b.dims, y.dims);
  int64_t inner = r ? y.dims[r - 1] : 1;
  int64_t ia = r ? sa[r - 1] : 0, ib = r ? sb[r - 1] : 0;
  std::vector<int64_t> idx(r, 0);
  int64_t oa = 0, ob = 0;
  for (int64_t done = 0; done < n; done += inner) {
    // Rows of both, or of one beside a repeated element (a bias), are plain loops that
    // vectorise; other strides are read as they come.
    T* dst = py + done;
    const T* ra = pa + oa;
    const T* rb = pb + ob;
    if (ia == 1 && ib == 1) {
      for (int64_t j = 0; j < inner; ++j) dst[j] = f(ra[j], rb[j]);
    } else if (ia == 1 && ib == 0) {
      T v = rb[0];
      for (int64_t j = 0; j < inner; ++j) dst[j] = f(ra[j], v);
    } else if (ia == 0 && ib == 1) {
      T v = ra[0];
      for (int64_t j = 0; j < inner; ++j) dst[j] = f(v, rb[j]);
    } else {
      for (int64_t j = 0; j < inner; ++j) dst[j] = f(ra[j * ia], rb[j * ib]);
    }
    // The next row of the outer dimensions.
    for (size_t k = r - 1; k-- > 0;) {
      oa += sa[k];
      ob += sb[k];
      if (++idx[k] < y.dims[k]) break;
      oa -= sa[k] * y.dims[k];
      ob -= sb[k] * y.dims[k];
      idx[k] = 0;
    }
  }
}

Status binaryShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need(n.op, in, 0));
  ONNX_CHECK(Need(n.op, in, 1));
  if (in[0]->type != in[1]->type) {
    return Fail(n.op, ": inputs of ", TypeName(in[0]->type), " and ", TypeName(in[1]->type));
  }
  if (!numeric(in[0]->type)) return typeError(n, in[0]->type);
  out[0].type = in[0]->type;
  return BroadcastDims(n.op, in[0]->dims, in[1]->dims, &out[0].dims);
}

// Integer sums, differences and products wrap as the machine's do, never overflowing.
template <class T>
T wrap(T x, T z, char op) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    U a = static_cast<U>(x), b = static_cast<U>(z);
    return static_cast<T>(op == 'A' ? U(a + b) : op == 'S' ? U(a - b) : U(a * b));
  } else {
    return op == 'A' ? x + z : op == 'S' ? x - z : x * z;
  }
}

template <class T>
Status binaryTyped(const Node& n, const Tensor& a, const Tensor& b, Tensor& y) {
  switch (n.op[0]) {
    case 'A':
      broadcastApply<T>(a, b, y, [](T x, T z) { return wrap<T>(x, z, 'A'); });
      return Ok();
    case 'S':
      broadcastApply<T>(a, b, y, [](T x, T z) { return wrap<T>(x, z, 'S'); });
      return Ok();
    case 'M':
      broadcastApply<T>(a, b, y, [](T x, T z) { return wrap<T>(x, z, 'M'); });
      return Ok();
    default:
      break;
  }
  if constexpr (std::is_integral_v<T>) {
    const T* pb = b.data<T>();
    for (int64_t i = 0; i < b.elems(); ++i) {
      if (pb[i] == 0) return Fail("Div: integer division by zero");
    }
    broadcastApply<T>(a, b, y, [](T x, T z) {
      // The one quotient that does not fit wraps, as it does on every machine.
      if (z == -1) return static_cast<T>(static_cast<std::make_unsigned_t<T>>(0) - static_cast<std::make_unsigned_t<T>>(x));
      return static_cast<T>(x / z);
    });
  } else {
    broadcastApply<T>(a, b, y, [](T x, T z) { return x / z; });
  }
  return Ok();
}

ONNX_VECTOR_KERNEL Status binaryRun(const Node& n, int64_t, TensorIn in, std::vector<Tensor>& out) {
  Alloc(out[0]);
  switch (out[0].type) {
    case DType::Float:
      return binaryTyped<float>(n, *in[0], *in[1], out[0]);
    case DType::Int32:
      return binaryTyped<int32_t>(n, *in[0], *in[1], out[0]);
    case DType::Int64:
      return binaryTyped<int64_t>(n, *in[0], *in[1], out[0]);
    default:
      return typeError(n, out[0].type);
  }
}


template <class T>
void clampAll(const Tensor& x, Tensor& y, T lo, T hi) {
  const T* px = x.data<T>();
  T* py = y.data<T>();
  int64_t n = x.elems();
  for (int64_t i = 0; i < n; ++i) {
    T v = px[i];
    // NaN stays NaN: both keep their first argument when a comparison fails.
    py[i] = std::min(std::max(v, lo), hi);
  }
}

Status reluRun(const Node&, int64_t, TensorIn in, std::vector<Tensor>& out) {
  Alloc(out[0]);
  switch (out[0].type) {
    case DType::Float:
      clampAll<float>(*in[0], out[0], 0.0f, std::numeric_limits<float>::infinity());
      break;
    case DType::Int32:
      clampAll<int32_t>(*in[0], out[0], 0, std::numeric_limits<int32_t>::max());
      break;
    default:
      clampAll<int64_t>(*in[0], out[0], 0, std::numeric_limits<int64_t>::max());
      break;
  }
  return Ok();
}

Status clipShape(const Node& n, int64_t opset, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(NumericUnaryShape(n, opset, in, out));
  for (size_t i = 1; i < in.size() && i < 3; ++i) {
    if (!in[i]) continue;
    int64_t count = 0;
    ONNX_CHECK(Count(in[i]->dims, &count));
    if (count != 1 || in[i]->type != in[0]->type) return Fail("Clip: its bounds must be scalars of the input's type");
  }
  return Ok();
}

template <class T>
void clipTyped(const Node& n, int64_t opset, TensorIn in, Tensor& y) {
  T lo = std::numeric_limits<T>::lowest(), hi = std::numeric_limits<T>::max();
  if constexpr (std::is_floating_point_v<T>) {
    lo = -std::numeric_limits<T>::infinity();
    hi = std::numeric_limits<T>::infinity();
  }
  if (opset < 11) {
    lo = n.floatAttr("min", lo);
    hi = n.floatAttr("max", hi);
  } else {
    if (in.size() > 1 && in[1]) lo = in[1]->data<T>()[0];
    if (in.size() > 2 && in[2]) hi = in[2]->data<T>()[0];
  }
  clampAll<T>(*in[0], y, lo, hi);
  // Bounds the wrong way round give max everywhere, as min then max are applied.
  if (lo > hi) {
    T* py = y.data<T>();
    for (int64_t i = 0; i < y.elems(); ++i) py[i] = hi;
  }
}

Status clipRun(const Node& n, int64_t opset, TensorIn in, std::vector<Tensor>& out) {
  Alloc(out[0]);
  switch (out[0].type) {
    case DType::Float:
      clipTyped<float>(n, opset, in, out[0]);
      break;
    case DType::Int32:
      clipTyped<int32_t>(n, opset, in, out[0]);
      break;
    default:
      clipTyped<int64_t>(n, opset, in, out[0]);
      break;
  }
  return Ok();
}

}  // namespace

bool FixedClamp(const Node& n, int64_t opset, MetaIn in, Clamp* out) {
  if (in.empty() || !in[0] || in[0]->type != DType::Float) return false;
  Clamp c;
  if (n.op == "Relu") {
    c.lo = 0.0f;
  } else if (n.op != "Clip") {
    return false;
  } else if (opset < 11) {
    c.lo = n.floatAttr("min", c.lo);
    c.hi = n.floatAttr("max", c.hi);
  } else {
    for (size_t i = 1; i < in.size() && i < 3; ++i) {
      if (!in[i]) continue;
      if (!in[i]->value || in[i]->type != DType::Float || in[i]->value->elems() != 1) return false;
      (i == 1 ? c.lo : c.hi) = in[i]->value->data<float>()[0];
    }
  }
  // Bounds the wrong way round answer hi even for NaN, which no clamp as it writes does.
  if (!(c.lo <= c.hi)) return false;
  *out = c;
  return true;
}

namespace {

Status batchNormShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  for (size_t i = 0; i < 5; ++i) ONNX_CHECK(Need(n.op, in, i));
  if (n.intAttr("training_mode", 0) != 0) return Fail("BatchNormalization: training mode is not supported");
  for (size_t i = 1; i < n.outputs.size(); ++i) {
    if (!n.outputs[i].empty()) return Fail("BatchNormalization: training outputs are not supported");
  }
  const Dims& d = in[0]->dims;
  if (d.size() < 2) return Fail("BatchNormalization: input of rank ", std::to_string(d.size()));
  for (size_t i = 0; i < 5; ++i) {
    if (in[i]->type != DType::Float) return typeError(n, in[i]->type);
    if (i > 0 && in[i]->dims != Dims{d[1]}) {
      return Fail("BatchNormalization: parameter ", std::to_string(i), " of ", DimsText(in[i]->dims), " for ", std::to_string(d[1]), " channels");
    }
  }
  out[0].type = DType::Float;
  out[0].dims = d;
  return Ok();
}

Status batchNormRun(const Node& n, int64_t, TensorIn in, std::vector<Tensor>& out) {
  Tensor& y = out[0];
  Alloc(y);
  const Tensor& x = *in[0];
  int64_t N = x.dims[0], C = x.dims[1];
  int64_t inner = C ? x.elems() / std::max<int64_t>(N * C, 1) : 0;
  float eps = n.floatAttr("epsilon", 1e-5f);
  const float *s = in[1]->data<float>(), *b = in[2]->data<float>(), *m = in[3]->data<float>(), *v = in[4]->data<float>();
  const float* px = x.data<float>();
  float* py = y.data<float>();
  for (int64_t c = 0; c < C; ++c) {
    float k = s[c] / std::sqrt(v[c] + eps);
    float o = b[c] - m[c] * k;
    for (int64_t i = 0; i < N; ++i) {
      const float* src = px + (i * C + c) * inner;
      float* dst = py + (i * C + c) * inner;
      for (int64_t j = 0; j < inner; ++j) dst[j] = src[j] * k + o;
    }
  }
  return Ok();
}

Status softmaxShape(const Node& n, int64_t opset, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need(n.op, in, 0));
  if (in[0]->type != DType::Float) return typeError(n, in[0]->type);
  int64_t axis = 0;
  ONNX_CHECK(NormAxis("Softmax", n.intAttr("axis", opset < 13 ? 1 : -1), static_cast<int64_t>(in[0]->dims.size()), &axis));
  out[0].type = DType::Float;
  out[0].dims = in[0]->dims;
  return Ok();
}

ONNX_VECTOR_KERNEL Status softmaxRun(const Node& n, int64_t opset, TensorIn in, std::vector<Tensor>& out) {
  Tensor& y = out[0];
  Alloc(y);
  const Dims& d = y.dims;
  int64_t r = static_cast<int64_t>(d.size());
  int64_t axis = n.intAttr("axis", opset < 13 ? 1 : -1);
  if (axis < 0) axis += r;
  int64_t outer = 1, len = 1, inner = 1;
  for (int64_t i = 0; i < r; ++i) {
    int64_t v = d[static_cast<size_t>(i)];
    if (i < axis) {
      outer *= v;
    } else if (i == axis || opset < 13) {
      len *= v;  // before opset 13 the dimensions from the axis on are one
    } else {
      inner *= v;
    }
  }
  const float* px = in[0]->data<float>();
  float* py = y.data<float>();
  for (int64_t o = 0; o < outer; ++o) {
    if (inner == 1) {
      // The common case, contiguous along the axis, in loops that vectorise.
      const float* src = px + o * len;
      float* dst = py + o * len;
      float mx = MaxOf(len, src);
      for (int64_t k = 0; k < len; ++k) {
        float d = src[k] - mx;
        dst[k] = d != d ? d : FastExp(d);
      }
      // Every term is at most 1 and one is 1, so float partial sums keep a probability's
      // precision.
      float scale = static_cast<float>(1.0 / SumOf(len, [dst](int64_t k) { return dst[k]; }));
      for (int64_t k = 0; k < len; ++k) dst[k] *= scale;
      continue;
    }
    for (int64_t j = 0; j < inner; ++j) {
      const float* src = px + o * len * inner + j;
      float* dst = py + o * len * inner + j;
      float mx = -std::numeric_limits<float>::infinity();
      for (int64_t k = 0; k < len; ++k) mx = std::max(mx, src[k * inner]);
      for (int64_t k = 0; k < len; ++k) {
        float d = src[k * inner] - mx;
        dst[k * inner] = d != d ? d : FastExp(d);
      }
      double sum = SumOf(len, [dst, inner](int64_t k) { return dst[k * inner]; });
      float scale = static_cast<float>(1.0 / sum);
      for (int64_t k = 0; k < len; ++k) dst[k * inner] *= scale;
    }
  }
  return Ok();
}

Status gemmShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need(n.op, in, 0));
  ONNX_CHECK(Need(n.op, in, 1));
  for (size_t i = 0; i < 3 && i < in.size(); ++i) {
    if (in[i] && in[i]->type != DType::Float) return typeError(n, in[i]->type);
  }
  const Dims &a = in[0]->dims, &b = in[1]->dims;
  if (a.size() != 2 || b.size() != 2) return Fail("Gemm: inputs of ", DimsText(a), " and ", DimsText(b), " are not matrices");
  bool ta = n.intAttr("transA", 0) != 0, tb = n.intAttr("transB", 0) != 0;
  int64_t M = ta ? a[1] : a[0], K = ta ? a[0] : a[1];
  int64_t K2 = tb ? b[1] : b[0], N = tb ? b[0] : b[1];
  if (K != K2) return Fail("Gemm: inner dimensions ", std::to_string(K), " and ", std::to_string(K2), " differ");
  if (M > INT_MAX || N > INT_MAX || K > INT_MAX) return Fail("Gemm: matrices too large");
  if (in.size() > 2 && in[2]) {
    const Dims& c = in[2]->dims;
    Dims y;
    ONNX_CHECK(BroadcastDims("Gemm", c, Dims{M, N}, &y));
    if (y != Dims{M, N}) return Fail("Gemm: bias of ", DimsText(c), " does not fit [", std::to_string(M), ",", std::to_string(N), "]");
  }
  out[0].type = DType::Float;
  out[0].dims = {M, N};
  return Ok();
}

Status gemmRun(const Node& n, int64_t, TensorIn in, std::vector<Tensor>& out) {
  Tensor& y = out[0];
  Alloc(y);
  bool ta = n.intAttr("transA", 0) != 0, tb = n.intAttr("transB", 0) != 0;
  float alpha = n.floatAttr("alpha", 1.0f), beta = n.floatAttr("beta", 1.0f);
  const Dims &a = in[0]->dims, &b = in[1]->dims;
  int M = static_cast<int>(y.dims[0]), N = static_cast<int>(y.dims[1]);
  int K = static_cast<int>(ta ? a[0] : a[1]);
  float* py = y.data<float>();
  float keep = 0;
  std::fill(py, py + y.elems(), 0.0f);
  if (in.size() > 2 && in[2] && beta != 0) {
    Tensor c = *in[2];
    broadcastApply<float>(c, y, y, [](float v, float) { return v; });
    keep = beta;
  }
  if (M == 0 || N == 0) return Ok();
  if (K == 0) {
    for (int64_t i = 0; i < y.elems(); ++i) py[i] *= keep;
    return Ok();
  }
  Sgemm(ta, tb, M, N, K, alpha, in[0]->data<float>(), static_cast<int>(a[1]), in[1]->data<float>(),
        static_cast<int>(b[1]), keep, py, N);
  return Ok();
}

// The matrix dimensions of a MatMul operand: a vector is a row of A or a column of B.
struct MatDims {
  Dims batch;
  int64_t rows = 0, cols = 0;
};

MatDims matDims(const Dims& d, bool left) {
  MatDims m;
  if (d.size() == 1) {
    m.rows = left ? 1 : d[0];
    m.cols = left ? d[0] : 1;
    return m;
  }
  m.batch.assign(d.begin(), d.end() - 2);
  m.rows = d[d.size() - 2];
  m.cols = d[d.size() - 1];
  return m;
}

Status matMulShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need(n.op, in, 0));
  ONNX_CHECK(Need(n.op, in, 1));
  for (size_t i = 0; i < 2; ++i) {
    if (in[i]->type != DType::Float) return typeError(n, in[i]->type);
    if (in[i]->dims.empty()) return Fail("MatMul: input ", std::to_string(i), " is a scalar");
  }
  MatDims a = matDims(in[0]->dims, true), b = matDims(in[1]->dims, false);
  if (a.cols != b.rows) {
    return Fail("MatMul: inner dimensions of ", DimsText(in[0]->dims), " and ", DimsText(in[1]->dims), " differ");
  }
  if (a.rows > INT_MAX || b.cols > INT_MAX || a.cols > INT_MAX) return Fail("MatMul: matrices too large");
  Dims o;
  ONNX_CHECK(BroadcastDims(n.op, a.batch, b.batch, &o));
  if (in[0]->dims.size() > 1) o.push_back(a.rows);
  if (in[1]->dims.size() > 1) o.push_back(b.cols);
  out[0].type = DType::Float;
  out[0].dims = std::move(o);
  return Ok();
}

Status matMulRun(const Node&, int64_t, TensorIn in, std::vector<Tensor>& out) {
  Tensor& y = out[0];
  Alloc(y);
  MatDims a = matDims(in[0]->dims, true), b = matDims(in[1]->dims, false);
  int M = static_cast<int>(a.rows), K = static_cast<int>(a.cols), N = static_cast<int>(b.cols);
  float* py = y.data<float>();
  const float* pa = in[0]->data<float>();
  const float* pb = in[1]->data<float>();
  Dims batch;
  ONNX_CHECK(BroadcastDims("MatMul", a.batch, b.batch, &batch));
  int64_t count = 1;
  for (int64_t d : batch) count *= d;
  if (count == 0 || M == 0 || N == 0) return Ok();
  if (K == 0) {
    std::fill(py, py + y.elems(), 0.0f);
    return Ok();
  }
  int64_t sizeA = int64_t{M} * K, sizeB = int64_t{K} * N, sizeY = int64_t{M} * N;
  // One shared right matrix (weights): the batch folds into the rows of one product.
  bool shared = true;
  for (int64_t d : b.batch) shared = shared && d == 1;
  if (shared && int64_t{M} * count <= INT_MAX && [&] {
        Dims ab = a.batch;
        while (ab.size() < batch.size()) ab.insert(ab.begin(), 1);
        return ab == batch;
      }()) {
    Sgemm(false, false, static_cast<int>(M * count), N, K, 1.0f, pa, K, pb, N, 0.0f, py, N);
    return Ok();
  }
  ForEachBroadcast<2>(batch, {&a.batch, &b.batch}, [&](int64_t i, const std::array<int64_t, 2>& o) {
    Sgemm(false, false, M, N, K, 1.0f, pa + o[0] * sizeA, K, pb + o[1] * sizeB, N, 0.0f, py + i * sizeY, N);
  });
  return Ok();
}

const OpDef kOps[] = {
    {"MatMul", matMulShape, matMulRun},
    {"Add", binaryShape, binaryRun},
    {"Sub", binaryShape, binaryRun},
    {"Mul", binaryShape, binaryRun},
    {"Div", binaryShape, binaryRun},
    {"Relu", NumericUnaryShape, reluRun},
    {"Clip", clipShape, clipRun},
    {"BatchNormalization", batchNormShape, batchNormRun, 5},
    {"Softmax", softmaxShape, softmaxRun},
    {"Gemm", gemmShape, gemmRun},
};

}  // namespace

Status NumericUnaryShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need(n.op, in, 0));
  if (!numeric(in[0]->type)) return typeError(n, in[0]->type);
  out[0].type = in[0]->type;
  out[0].dims = in[0]->dims;
  return Ok();
}

std::span<const OpDef> MathOps() { return kOps; }

}  // namespace zar::vision::onnx
