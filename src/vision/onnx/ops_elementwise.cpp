// Elementwise operators beyond the four arithmetic ones: Pow, the float functions of
// transformer blocks (Sqrt, Exp, Erf, Tanh, Sigmoid), Neg, the comparisons Equal and
// Less, Where, and Cast among the element types the runner has.
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "vision/onnx/ops.h"

namespace zar::vision::onnx {
namespace {

bool numeric(DType t) { return t == DType::Float || t == DType::Int32 || t == DType::Int64; }

Status typeError(const Node& n, DType t) { return Fail(n.op, ": elements of ", TypeName(t), " are not supported"); }

// Reads element i of any tensor the runner has as a double.
double valueAt(const Tensor& t, int64_t i) {
  switch (t.type) {
    case DType::Float:
      return t.data<float>()[i];
    case DType::Int32:
      return t.data<int32_t>()[i];
    case DType::Int64:
      return static_cast<double>(t.data<int64_t>()[i]);
    default:
      return t.data<uint8_t>()[i] != 0;
  }
}

// A double turned into an integer type: NaN gives 0 and values past the type's range
// its nearest bound, where a plain conversion would be undefined.
template <class T>
T toInt(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<T>::lowest())) return std::numeric_limits<T>::lowest();
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

Status floatShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need(n.op, in, 0));
  if (in[0]->type != DType::Float) return typeError(n, in[0]->type);
  out[0].type = DType::Float;
  out[0].dims = in[0]->dims;
  return Ok();
}

template <class F>
Status mapFloats(TensorIn in, std::vector<Tensor>& out, F f) {
  Alloc(out[0]);
  const float* px = in[0]->data<float>();
  float* py = out[0].data<float>();
  int64_t n = out[0].elems();
  for (int64_t i = 0; i < n; ++i) py[i] = f(px[i]);
  return Ok();
}

Status sqrtRun(const Node&, int64_t, TensorIn in, std::vector<Tensor>& out) {
  return mapFloats(in, out, [](float v) { return std::sqrt(v); });
}
Status expRun(const Node&, int64_t, TensorIn in, std::vector<Tensor>& out) {
  return mapFloats(in, out, [](float v) { return std::exp(v); });
}
// erf(x) to within 2.1e-7 in plain arithmetic, so that the GELU of every transformer block
// vectorises (the C library's erff is a call per element): below 1 the odd series
// 2/sqrt(pi) (x - x^3/3 + x^5/10 - ...), whose terms past the eleventh fall under 1e-8
// there; from 1 on 1 - t P(t) e^(-x^2) with t = 1 / (1 + p x), the rational form of
// Abramowitz and Stegun (7.1.26), whose error stays under 1.5e-7 against a value of at
// least 0.84. Both are worked and one is picked, which keeps the loop free of branches.
inline float FastErf(float v) {
  float a = v < 0 ? -v : v;
  float z = a * a;
  float s = 1.0f / 76204800.0f;
  s = s * z - 1.0f / 6894720.0f;
  s = s * z + 1.0f / 685440.0f;
  s = s * z - 1.0f / 75600.0f;
  s = s * z + 1.0f / 9360.0f;
  s = s * z - 1.0f / 1320.0f;
  s = s * z + 1.0f / 216.0f;
  s = s * z - 1.0f / 42.0f;
  s = s * z + 1.0f / 10.0f;
  s = s * z - 1.0f / 3.0f;
  s = s * z + 1.0f;
  float near = 1.1283791671f * a * s;
  float t = 1.0f / (1.0f + 0.3275911f * a);
  float p = 1.061405429f;
  p = p * t - 1.453152027f;
  p = p * t + 1.421413741f;
  p = p * t - 0.284496736f;
  p = p * t + 0.254829592f;
  float far = 1.0f - t * p * FastExp(-z);
  float r = a < 1.0f ? near : far;
  r = v < 0 ? -r : r;
  return v != v ? v : r;
}

ONNX_VECTOR_KERNEL Status erfRun(const Node&, int64_t, TensorIn in, std::vector<Tensor>& out) {
  return mapFloats(in, out, [](float v) { return FastErf(v); });
}
Status tanhRun(const Node&, int64_t, TensorIn in, std::vector<Tensor>& out) {
  return mapFloats(in, out, [](float v) { return std::tanh(v); });
}
ONNX_VECTOR_KERNEL Status sigmoidRun(const Node&, int64_t, TensorIn in, std::vector<Tensor>& out) {
  // FastExp clamps, so e^-v never overflows to an infinity here.
  return mapFloats(in, out, [](float v) {
    float s = 1.0f / (1.0f + FastExp(-v));
    return v != v ? v : s;
  });
}

template <class T>
void negTyped(const Tensor& x, Tensor& y) {
  const T* px = x.data<T>();
  T* py = y.data<T>();
  for (int64_t i = 0; i < y.elems(); ++i) {
    if constexpr (std::is_integral_v<T>) {
      // The lowest value wraps to itself, as on every machine.
      py[i] = static_cast<T>(std::make_unsigned_t<T>(0) - static_cast<std::make_unsigned_t<T>>(px[i]));
    } else {
      py[i] = -px[i];
    }
  }
}

Status negRun(const Node&, int64_t, TensorIn in, std::vector<Tensor>& out) {
  Alloc(out[0]);
  switch (out[0].type) {
    case DType::Float:
      negTyped<float>(*in[0], out[0]);
      break;
    case DType::Int32:
      negTyped<int32_t>(*in[0], out[0]);
      break;
    default:
      negTyped<int64_t>(*in[0], out[0]);
      break;
  }
  return Ok();
}

Status powShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need(n.op, in, 0));
  ONNX_CHECK(Need(n.op, in, 1));
  if (!numeric(in[0]->type)) return typeError(n, in[0]->type);
  if (!numeric(in[1]->type)) return typeError(n, in[1]->type);
  out[0].type = in[0]->type;
  return BroadcastDims(n.op, in[0]->dims, in[1]->dims, &out[0].dims);
}

template <class T>
void powTyped(const Tensor& a, const Tensor& b, Tensor& y) {
  T* py = y.data<T>();
  bool square = b.elems() == 1 && valueAt(b, 0) == 2.0;
  ForEachBroadcast<2>(y.dims, {&a.dims, &b.dims}, [&](int64_t i, const std::array<int64_t, 2>& o) {
    double base = valueAt(a, o[0]);
    double v = square ? base * base : std::pow(base, valueAt(b, o[1]));
    if constexpr (std::is_integral_v<T>) {
      py[i] = toInt<T>(v);
    } else {
      py[i] = static_cast<T>(v);
    }
  });
}

Status powRun(const Node&, int64_t, TensorIn in, std::vector<Tensor>& out) {
  Alloc(out[0]);
  switch (out[0].type) {
    case DType::Float:
      powTyped<float>(*in[0], *in[1], out[0]);
      break;
    case DType::Int32:
      powTyped<int32_t>(*in[0], *in[1], out[0]);
      break;
    default:
      powTyped<int64_t>(*in[0], *in[1], out[0]);
      break;
  }
  return Ok();
}

Status compareShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need(n.op, in, 0));
  ONNX_CHECK(Need(n.op, in, 1));
  if (in[0]->type != in[1]->type) {
    return Fail(n.op, ": inputs of ", TypeName(in[0]->type), " and ", TypeName(in[1]->type));
  }
  if (n.op == "Less" && !numeric(in[0]->type)) return typeError(n, in[0]->type);
  out[0].type = DType::Bool;
  return BroadcastDims(n.op, in[0]->dims, in[1]->dims, &out[0].dims);
}

template <class T>
void compareTyped(bool less, const Tensor& a, const Tensor& b, Tensor& y) {
  const T* pa = a.data<T>();
  const T* pb = b.data<T>();
  uint8_t* py = y.data<uint8_t>();
  ForEachBroadcast<2>(y.dims, {&a.dims, &b.dims}, [&](int64_t i, const std::array<int64_t, 2>& o) {
    py[i] = less ? pa[o[0]] < pb[o[1]] : pa[o[0]] == pb[o[1]];
  });
}

Status compareRun(const Node& n, int64_t, TensorIn in, std::vector<Tensor>& out) {
  Alloc(out[0]);
  bool less = n.op == "Less";
  switch (in[0]->type) {
    case DType::Float:
      compareTyped<float>(less, *in[0], *in[1], out[0]);
      break;
    case DType::Int32:
      compareTyped<int32_t>(less, *in[0], *in[1], out[0]);
      break;
    case DType::Int64:
      compareTyped<int64_t>(less, *in[0], *in[1], out[0]);
      break;
    default: {
      // Booleans compare as their truth, whatever nonzero byte holds it.
      const uint8_t* pa = in[0]->data<uint8_t>();
      const uint8_t* pb = in[1]->data<uint8_t>();
      uint8_t* py = out[0].data<uint8_t>();
      ForEachBroadcast<2>(out[0].dims, {&in[0]->dims, &in[1]->dims}, [&](int64_t i, const std::array<int64_t, 2>& o) {
        py[i] = (pa[o[0]] != 0) == (pb[o[1]] != 0);
      });
    }
  }
  return Ok();
}

Status whereShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  for (size_t i = 0; i < 3; ++i) ONNX_CHECK(Need(n.op, in, i));
  if (in[0]->type != DType::Bool) return Fail("Where: its condition is ", TypeName(in[0]->type), ", not bool");
  if (in[1]->type != in[2]->type) {
    return Fail("Where: inputs of ", TypeName(in[1]->type), " and ", TypeName(in[2]->type));
  }
  Dims d;
  ONNX_CHECK(BroadcastDims(n.op, in[0]->dims, in[1]->dims, &d));
  out[0].type = in[1]->type;
  return BroadcastDims(n.op, d, in[2]->dims, &out[0].dims);
}

template <class T>
void whereTyped(TensorIn in, Tensor& y) {
  const uint8_t* c = in[0]->data<uint8_t>();
  const T* px = in[1]->data<T>();
  const T* pz = in[2]->data<T>();
  T* py = y.data<T>();
  ForEachBroadcast<3>(y.dims, {&in[0]->dims, &in[1]->dims, &in[2]->dims},
                      [&](int64_t i, const std::array<int64_t, 3>& o) { py[i] = c[o[0]] ? px[o[1]] : pz[o[2]]; });
}

ONNX_VECTOR_KERNEL Status whereRun(const Node&, int64_t, TensorIn in, std::vector<Tensor>& out) {
  Alloc(out[0]);
  switch (ElemSize(out[0].type)) {
    case 8:
      whereTyped<int64_t>(in, out[0]);
      break;
    case 4:
      whereTyped<int32_t>(in, out[0]);
      break;
    default:
      whereTyped<uint8_t>(in, out[0]);
      break;
  }
  return Ok();
}

Status castShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need(n.op, in, 0));
  const Attr* to = n.attr("to");
  if (!to || to->kind != Attr::Int) return Fail("Cast: no target type");
  if (to->i < INT32_MIN || to->i > INT32_MAX || ElemSize(static_cast<int32_t>(to->i)) == 0) {
    return Fail("Cast: to ", TypeName(static_cast<int32_t>(std::clamp<int64_t>(to->i, INT32_MIN, INT32_MAX))),
                " is not supported");
  }
  out[0].type = static_cast<DType>(to->i);
  out[0].dims = in[0]->dims;
  return Ok();
}

Status castRun(const Node&, int64_t, TensorIn in, std::vector<Tensor>& out) {
  const Tensor& x = *in[0];
  Tensor& y = out[0];
  if (x.type == y.type) {
    y.bytes = x.bytes;
    return Ok();
  }
  Alloc(y);
  int64_t n = y.elems();
  // Integer to integer goes exactly, not through a double.
  bool ints = (x.type == DType::Int32 || x.type == DType::Int64) && (y.type == DType::Int32 || y.type == DType::Int64);
  for (int64_t i = 0; i < n; ++i) {
    switch (y.type) {
      case DType::Float:
        y.data<float>()[i] = static_cast<float>(valueAt(x, i));
        break;
      case DType::Int32:
        // Narrowing keeps the low 32 bits, as the format's reference does.
        y.data<int32_t>()[i] = ints ? static_cast<int32_t>(IntAt(x, i)) : toInt<int32_t>(valueAt(x, i));
        break;
      case DType::Int64:
        y.data<int64_t>()[i] = ints ? IntAt(x, i) : toInt<int64_t>(valueAt(x, i));
        break;
      case DType::Bool:
        y.data<uint8_t>()[i] = valueAt(x, i) != 0;
        break;
    }
  }
  return Ok();
}

const OpDef kOps[] = {
    {"Sqrt", floatShape, sqrtRun},   {"Exp", floatShape, expRun},         {"Erf", floatShape, erfRun},
    {"Tanh", floatShape, tanhRun},   {"Sigmoid", floatShape, sigmoidRun}, {"Neg", NumericUnaryShape, negRun},
    {"Pow", powShape, powRun},       {"Equal", compareShape, compareRun}, {"Less", compareShape, compareRun},
    {"Where", whereShape, whereRun}, {"Cast", castShape, castRun},
};

}  // namespace

std::span<const OpDef> ElementwiseOps() { return kOps; }

}  // namespace zar::vision::onnx
