// The operators that reduce along axes: ReduceMean, ReduceSum and ReduceL2, ArgMax,
// and LayerNormalization.
#include <cmath>
#include <limits>

#include "vision/onnx/ops.h"

namespace zar::vision::onnx {
namespace {

bool numeric(DType t) { return t == DType::Float || t == DType::Int32 || t == DType::Int64; }

Status typeError(const Node& n, DType t) { return Fail(n.op, ": elements of ", TypeName(t), " are not supported"); }

// Which axes of a rank-r input a reduction folds: from the attribute, or for ReduceSum
// from opset 13 from its second input; none given means all, unless
// noop_with_empty_axes says none.
Status reducedAxes(const Node& n, int64_t opset, MetaIn in, int64_t r, std::vector<bool>* mask) {
  std::vector<int64_t> axes;
  bool fromInput = n.op == "ReduceSum" && opset >= 13;
  if (fromInput) {
    if (in.size() > 1 && in[1]) ONNX_CHECK(KnownInts(n.op, in[1], "axes", &axes));
  } else if (const std::vector<int64_t>* a = n.intsAttr("axes")) {
    axes = *a;
  }
  mask->assign(static_cast<size_t>(r), axes.empty() && !(fromInput && n.intAttr("noop_with_empty_axes", 0) != 0));
  for (int64_t a : axes) {
    int64_t k = 0;
    ONNX_CHECK(NormAxis(n.op, a, r, &k));
    (*mask)[static_cast<size_t>(k)] = true;
  }
  return Ok();
}

Status reduceShape(const Node& n, int64_t opset, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need(n.op, in, 0));
  if (!numeric(in[0]->type)) return typeError(n, in[0]->type);
  const Dims& d = in[0]->dims;
  std::vector<bool> mask;
  ONNX_CHECK(reducedAxes(n, opset, in, static_cast<int64_t>(d.size()), &mask));
  bool keep = n.intAttr("keepdims", 1) != 0;
  Dims o;
  for (size_t i = 0; i < d.size(); ++i) {
    if (!mask[i]) {
      o.push_back(d[i]);
    } else if (keep) {
      o.push_back(1);
    }
  }
  out[0].type = in[0]->type;
  out[0].dims = std::move(o);
  return Ok();
}

template <class T>
void reduceTyped(const Node& n, const Tensor& x, const std::vector<bool>& mask, Tensor& y) {
  const Dims& d = x.dims;
  Dims kept(d.size());
  int64_t count = 1;
  for (size_t i = 0; i < d.size(); ++i) {
    kept[i] = mask[i] ? 1 : d[i];
    if (mask[i]) count *= d[i];
  }
  std::vector<double> acc(static_cast<size_t>(y.elems()), 0.0);
  const T* px = x.data<T>();
  bool squares = n.op == "ReduceL2";
  // Each input element is added to the output element it folds into.
  std::vector<int64_t> st = BroadcastStrides(kept, d);
  std::vector<int64_t> idx(d.size(), 0);
  int64_t at = 0, total = x.elems();
  for (int64_t i = 0; i < total; ++i) {
    double v = static_cast<double>(px[i]);
    acc[static_cast<size_t>(at)] += squares ? v * v : v;
    for (size_t k = d.size(); k-- > 0;) {
      at += st[k];
      if (++idx[k] < d[k]) break;
      at -= st[k] * d[k];
      idx[k] = 0;
    }
  }
  T* py = y.data<T>();
  for (size_t i = 0; i < acc.size(); ++i) {
    double v = acc[i];
    if (n.op == "ReduceMean") v = count ? v / static_cast<double>(count) : std::numeric_limits<double>::quiet_NaN();
    if (squares) v = std::sqrt(v);
    if constexpr (std::is_integral_v<T>) {
      py[i] = std::isfinite(v) ? static_cast<T>(v) : T{0};
    } else {
      py[i] = static_cast<T>(v);
    }
  }
}

ONNX_VECTOR_KERNEL Status reduceRun(const Node& n, int64_t opset, TensorIn in, std::vector<Tensor>& out) {
  Alloc(out[0]);
  std::vector<Meta> metas(in.size());
  std::vector<const Meta*> mp(in.size(), nullptr);
  for (size_t i = 1; i < in.size(); ++i) {
    if (!in[i]) continue;
    metas[i] = Meta{in[i]->type, in[i]->dims, *in[i]};
    mp[i] = &metas[i];
  }
  std::vector<bool> mask;
  ONNX_CHECK(reducedAxes(n, opset, mp, static_cast<int64_t>(in[0]->dims.size()), &mask));
  switch (in[0]->type) {
    case DType::Float:
      reduceTyped<float>(n, *in[0], mask, out[0]);
      break;
    case DType::Int32:
      reduceTyped<int32_t>(n, *in[0], mask, out[0]);
      break;
    default:
      reduceTyped<int64_t>(n, *in[0], mask, out[0]);
      break;
  }
  return Ok();
}

Status argMaxShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need(n.op, in, 0));
  if (!numeric(in[0]->type)) return typeError(n, in[0]->type);
  const Dims& d = in[0]->dims;
  int64_t axis = 0;
  ONNX_CHECK(NormAxis(n.op, n.intAttr("axis", 0), static_cast<int64_t>(d.size()), &axis));
  if (d[static_cast<size_t>(axis)] == 0) return Fail("ArgMax: the axis is empty");
  Dims o = d;
  if (n.intAttr("keepdims", 1) != 0) {
    o[static_cast<size_t>(axis)] = 1;
  } else {
    o.erase(o.begin() + axis);
  }
  out[0].type = DType::Int64;
  out[0].dims = std::move(o);
  return Ok();
}

template <class T>
void argMaxTyped(const Node& n, const Tensor& x, Tensor& y) {
  int64_t axis = n.intAttr("axis", 0);
  if (axis < 0) axis += static_cast<int64_t>(x.dims.size());
  int64_t outer = 1, len = x.dims[static_cast<size_t>(axis)], inner = 1;
  for (int64_t i = 0; i < axis; ++i) outer *= x.dims[static_cast<size_t>(i)];
  for (size_t i = static_cast<size_t>(axis) + 1; i < x.dims.size(); ++i) inner *= x.dims[i];
  bool last = n.intAttr("select_last_index", 0) != 0;
  const T* px = x.data<T>();
  int64_t* py = y.data<int64_t>();
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t j = 0; j < inner; ++j) {
      const T* src = px + o * len * inner + j;
      int64_t best = 0;
      for (int64_t k = 1; k < len; ++k) {
        T v = src[k * inner], b = src[best * inner];
        if (v > b || (last && v == b)) best = k;
      }
      py[o * inner + j] = best;
    }
  }
}

Status argMaxRun(const Node& n, int64_t, TensorIn in, std::vector<Tensor>& out) {
  Alloc(out[0]);
  switch (in[0]->type) {
    case DType::Float:
      argMaxTyped<float>(n, *in[0], out[0]);
      break;
    case DType::Int32:
      argMaxTyped<int32_t>(n, *in[0], out[0]);
      break;
    default:
      argMaxTyped<int64_t>(n, *in[0], out[0]);
      break;
  }
  return Ok();
}

Status layerNormShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need(n.op, in, 0));
  ONNX_CHECK(Need(n.op, in, 1));
  for (size_t i = 0; i < in.size() && i < 3; ++i) {
    if (in[i] && in[i]->type != DType::Float) return typeError(n, in[i]->type);
  }
  if (n.intAttr("stash_type", 1) != 1) return Fail("LayerNormalization: only float statistics are supported");
  const Dims& d = in[0]->dims;
  int64_t r = static_cast<int64_t>(d.size()), axis = 0;
  ONNX_CHECK(NormAxis(n.op, n.intAttr("axis", -1), r, &axis));
  Dims inner(d.begin() + axis, d.end());
  for (size_t i = 1; i < in.size() && i < 3; ++i) {
    if (!in[i]) continue;
    Dims b;
    ONNX_CHECK(BroadcastDims(n.op, in[i]->dims, inner, &b));
    if (b != inner) {
      return Fail("LayerNormalization: parameter of ", DimsText(in[i]->dims), " does not fit ", DimsText(inner));
    }
  }
  out[0].type = DType::Float;
  out[0].dims = d;
  Dims stat = d;
  for (int64_t i = axis; i < r; ++i) stat[static_cast<size_t>(i)] = 1;
  for (size_t k = 1; k < out.size(); ++k) {
    out[k].type = DType::Float;
    out[k].dims = stat;
  }
  return Ok();
}

// A parameter spread over the normalised dimensions inner.
std::vector<float> spread(const Tensor& p, const Dims& inner) {
  int64_t n = 1;
  for (int64_t v : inner) n *= v;
  std::vector<float> o(static_cast<size_t>(n));
  const float* pp = p.data<float>();
  ForEachBroadcast<1>(inner, {&p.dims}, [&](int64_t i, const std::array<int64_t, 1>& at) { o[static_cast<size_t>(i)] = pp[at[0]]; });
  return o;
}

ONNX_VECTOR_KERNEL Status layerNormRun(const Node& n, int64_t, TensorIn in, std::vector<Tensor>& out) {
  const Tensor& x = *in[0];
  const Dims& d = x.dims;
  int64_t r = static_cast<int64_t>(d.size());
  int64_t axis = n.intAttr("axis", -1);
  if (axis < 0) axis += r;
  Dims innerDims(d.begin() + axis, d.end());
  int64_t outer = 1, inner = 1;
  for (int64_t i = 0; i < r; ++i) (i < axis ? outer : inner) *= d[static_cast<size_t>(i)];
  std::vector<float> scale = spread(*in[1], innerDims);
  std::vector<float> bias = in.size() > 2 && in[2] ? spread(*in[2], innerDims) : std::vector<float>(scale.size(), 0.0f);
  float eps = n.floatAttr("epsilon", 1e-5f);
  for (Tensor& t : out) Alloc(t);
  const float* px = x.data<float>();
  float* py = out[0].data<float>();
  // Statistics outputs the file leaves out arrive with no elements.
  float* mean = out.size() > 1 && out[1].elems() == outer ? out[1].data<float>() : nullptr;
  float* inv = out.size() > 2 && out[2].elems() == outer ? out[2].data<float>() : nullptr;
  for (int64_t o = 0; o < outer; ++o) {
    const float* src = px + o * inner;
    float* dst = py + o * inner;
    double sum = SumOf(inner, [src](int64_t j) { return src[j]; });
    double mu = inner ? sum / static_cast<double>(inner) : 0;
    float m = static_cast<float>(mu);
    double sq = SumOf(inner, [src, m](int64_t j) { return (src[j] - m) * (src[j] - m); });
    double var = inner ? sq / static_cast<double>(inner) : 0;
    float is = static_cast<float>(1.0 / std::sqrt(var + eps));
    for (int64_t j = 0; j < inner; ++j) {
      dst[j] = (src[j] - static_cast<float>(mu)) * is * scale[static_cast<size_t>(j)] + bias[static_cast<size_t>(j)];
    }
    if (mean) mean[o] = static_cast<float>(mu);
    if (inv) inv[o] = is;
  }
  return Ok();
}

const OpDef kOps[] = {
    {"ReduceMean", reduceShape, reduceRun},
    {"ReduceSum", reduceShape, reduceRun},
    {"ReduceL2", reduceShape, reduceRun},
    {"ArgMax", argMaxShape, argMaxRun},
    {"LayerNormalization", layerNormShape, layerNormRun, 3},
};

}  // namespace

std::span<const OpDef> ReduceOps() { return kOps; }

}  // namespace zar::vision::onnx
