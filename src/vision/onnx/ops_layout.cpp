// The operators that rearrange or make elements from shapes: Transpose, Slice,
// Expand, ConstantOfShape, Range and Trilu.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "vision/onnx/ops.h"

namespace zar::vision::onnx {
namespace {

Status checkedDims(std::string_view op, const Dims& d) {
  int64_t n = 0;
  Status st = Count(d, &n);
  if (!st) return Fail(std::string(op), ": ", st.msg);
  return Ok();
}

// Copies elements of size es from src under strides st (one per output dimension) into
// the packed dst of dims out.
void gatherStrided(const uint8_t* src, uint8_t* dst, size_t es, const Dims& out, const std::vector<int64_t>& st,
                   int64_t base) {
  int64_t n = 1;
  for (int64_t d : out) n *= d;
  if (n == 0) return;
  const size_t r = out.size();
  std::vector<int64_t> idx(r, 0);
  int64_t at = base;
  int64_t inner = r ? out[r - 1] : 1, step = r ? st[r - 1] : 0;
  for (int64_t done = 0; done < n; done += inner) {
    if (step == 1) {
      std::memcpy(dst + done * es, src + at * es, static_cast<size_t>(inner) * es);
    } else if (es == 4) {
      // Floats read across rows (a transposed key): element moves, not memcpy calls.
      auto* d4 = reinterpret_cast<uint32_t*>(dst) + done;
      const auto* s4 = reinterpret_cast<const uint32_t*>(src) + at;
      for (int64_t j = 0; j < inner; ++j) d4[j] = s4[j * step];
    } else {
      for (int64_t j = 0; j < inner; ++j) std::memcpy(dst + (done + j) * es, src + (at + j * step) * es, es);
    }
    for (size_t k = r - 1; r && k-- > 0;) {
      at += st[k];
      if (++idx[k] < out[k]) break;
      at -= st[k] * out[k];
      idx[k] = 0;
    }
  }
}

std::vector<int64_t> packedStrides(const Dims& d) {
  std::vector<int64_t> s(d.size(), 1);
  for (size_t i = d.size(); i-- > 1;) s[i - 1] = s[i] * d[i];
  return s;
}

Status permOf(const Node& n, size_t r, std::vector<int64_t>* perm) {
  if (const std::vector<int64_t>* p = n.intsAttr("perm")) {
    *perm = *p;
  } else {
    perm->resize(r);
    for (size_t i = 0; i < r; ++i) (*perm)[i] = static_cast<int64_t>(r - 1 - i);
  }
  if (perm->size() != r) return Fail("Transpose: perm of ", std::to_string(perm->size()), " axes for rank ", std::to_string(r));
  std::vector<bool> seen(r, false);
  for (int64_t& a : *perm) {
    ONNX_CHECK(NormAxis("Transpose", a, static_cast<int64_t>(r), &a));
    if (seen[static_cast<size_t>(a)]) return Fail("Transpose: axis ", std::to_string(a), " given twice");
    seen[static_cast<size_t>(a)] = true;
  }
  return Ok();
}

Status transposeShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need(n.op, in, 0));
  const Dims& d = in[0]->dims;
  std::vector<int64_t> perm;
  ONNX_CHECK(permOf(n, d.size(), &perm));
  Dims o(d.size());
  for (size_t i = 0; i < d.size(); ++i) o[i] = d[static_cast<size_t>(perm[i])];
  out[0].type = in[0]->type;
  out[0].dims = std::move(o);
  return Ok();
}

Status transposeRun(const Node& n, int64_t, TensorIn in, std::vector<Tensor>& out) {
  const Tensor& x = *in[0];
  std::vector<int64_t> perm;
  ONNX_CHECK(permOf(n, x.dims.size(), &perm));
  std::vector<int64_t> src = packedStrides(x.dims), st(perm.size());
  for (size_t i = 0; i < perm.size(); ++i) st[i] = src[static_cast<size_t>(perm[i])];
  Alloc(out[0]);
  gatherStrided(x.bytes->data(), out[0].bytes->data(), ElemSize(x.type), out[0].dims, st, 0);
  return Ok();
}

// Where a slice starts along each axis, and its step.
struct SliceSpec {
  Dims dims;
  std::vector<int64_t> start, step;
};

Status sliceSpec(const Node& n, int64_t opset, MetaIn in, SliceSpec* s) {
  const Dims& d = in[0]->dims;
  int64_t r = static_cast<int64_t>(d.size());
  std::vector<int64_t> starts, ends, axes, steps;
  if (opset < 10) {
    const std::vector<int64_t>* a = n.intsAttr("starts");
    const std::vector<int64_t>* b = n.intsAttr("ends");
    if (!a || !b) return Fail("Slice: no starts or ends");
    starts = *a;
    ends = *b;
    if (const std::vector<int64_t>* x = n.intsAttr("axes")) axes = *x;
  } else {
    ONNX_CHECK(Need(n.op, in, 1));
    ONNX_CHECK(Need(n.op, in, 2));
    ONNX_CHECK(KnownInts(n.op, in[1], "starts", &starts));
    ONNX_CHECK(KnownInts(n.op, in[2], "ends", &ends));
    if (in.size() > 3 && in[3]) ONNX_CHECK(KnownInts(n.op, in[3], "axes", &axes));
    if (in.size() > 4 && in[4]) ONNX_CHECK(KnownInts(n.op, in[4], "steps", &steps));
  }
  if (ends.size() != starts.size()) return Fail("Slice: ", std::to_string(starts.size()), " starts and ", std::to_string(ends.size()), " ends");
  if (axes.empty()) {
    for (size_t i = 0; i < starts.size(); ++i) axes.push_back(static_cast<int64_t>(i));
  }
  if (steps.empty()) steps.assign(starts.size(), 1);
  if (axes.size() != starts.size() || steps.size() != starts.size()) return Fail("Slice: starts, axes and steps differ in length");
  s->dims = d;
  s->start.assign(d.size(), 0);
  s->step.assign(d.size(), 1);
  std::vector<bool> seen(d.size(), false);
  for (size_t i = 0; i < starts.size(); ++i) {
    int64_t a = 0;
    ONNX_CHECK(NormAxis(n.op, axes[i], r, &a));
    if (seen[static_cast<size_t>(a)]) return Fail("Slice: axis ", std::to_string(axes[i]), " given twice");
    seen[static_cast<size_t>(a)] = true;
    int64_t dim = d[static_cast<size_t>(a)], step = steps[i];
    if (step == 0) return Fail("Slice: step 0");
    // Clamped before any arithmetic, so that the int64 extremes exports use for "to the
    // end" never overflow.
    auto norm = [dim](int64_t v) {
      v = std::clamp<int64_t>(v, -kMaxTensorElems, kMaxTensorElems);
      return v < 0 ? v + dim : v;
    };
    int64_t b = norm(starts[i]), e = norm(ends[i]);
    if (step > 0) {
      b = std::clamp<int64_t>(b, 0, dim);
      e = std::clamp<int64_t>(e, 0, dim);
    } else {
      b = std::clamp<int64_t>(b, 0, dim - 1);
      e = std::clamp<int64_t>(e, -1, dim - 1);
    }
    step = std::clamp<int64_t>(step, -kMaxTensorElems, kMaxTensorElems);
    int64_t len = step > 0 ? (e - b + step - 1) / step : (b - e - step - 1) / -step;
    s->dims[static_cast<size_t>(a)] = std::max<int64_t>(len, 0);
    s->start[static_cast<size_t>(a)] = len > 0 ? b : 0;
    s->step[static_cast<size_t>(a)] = step;
  }
  return Ok();
}

Status sliceShape(const Node& n, int64_t opset, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need(n.op, in, 0));
  SliceSpec s;
  ONNX_CHECK(sliceSpec(n, opset, in, &s));
  out[0].type = in[0]->type;
  out[0].dims = std::move(s.dims);
  return Ok();
}

// Run time sees the same fixed starts, ends, axes and steps the plan saw.
std::vector<Meta> asMetas(TensorIn in, std::vector<const Meta*>* ptrs) {
  std::vector<Meta> metas(in.size());
  ptrs->assign(in.size(), nullptr);
  for (size_t i = 0; i < in.size(); ++i) {
    if (!in[i]) continue;
    metas[i] = Meta{in[i]->type, in[i]->dims, i > 0 ? std::optional<Tensor>(*in[i]) : std::nullopt};
  }
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i]) (*ptrs)[i] = &metas[i];
  }
  return metas;
}

Status sliceRun(const Node& n, int64_t opset, TensorIn in, std::vector<Tensor>& out) {
  std::vector<const Meta*> ptrs;
  std::vector<Meta> metas = asMetas(in, &ptrs);
  SliceSpec s;
  ONNX_CHECK(sliceSpec(n, opset, ptrs, &s));
  const Tensor& x = *in[0];
  std::vector<int64_t> src = packedStrides(x.dims), st(src.size());
  int64_t base = 0;
  for (size_t i = 0; i < src.size(); ++i) {
    st[i] = src[i] * s.step[i];
    base += src[i] * s.start[i];
  }
  Alloc(out[0]);
  gatherStrided(x.bytes->data(), out[0].bytes->data(), ElemSize(x.type), out[0].dims, st, base);
  return Ok();
}

Status expandShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need(n.op, in, 0));
  ONNX_CHECK(Need(n.op, in, 1));
  std::vector<int64_t> shape;
  ONNX_CHECK(KnownInts(n.op, in[1], "shape", &shape));
  for (int64_t v : shape) {
    if (v < 0) return Fail("Expand: bad dimension ", std::to_string(v), " in ", DimsText(shape));
  }
  Dims o;
  ONNX_CHECK(BroadcastDims(n.op, in[0]->dims, shape, &o));
  ONNX_CHECK(checkedDims(n.op, o));
  out[0].type = in[0]->type;
  out[0].dims = std::move(o);
  return Ok();
}

Status expandRun(const Node&, int64_t, TensorIn in, std::vector<Tensor>& out) {
  const Tensor& x = *in[0];
  Alloc(out[0]);
  gatherStrided(x.bytes->data(), out[0].bytes->data(), ElemSize(x.type), out[0].dims,
                BroadcastStrides(x.dims, out[0].dims), 0);
  return Ok();
}

Status constantOfShapeShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need(n.op, in, 0));
  std::vector<int64_t> shape;
  ONNX_CHECK(KnownInts(n.op, in[0], "shape", &shape));
  DType type = DType::Float;
  if (const Attr* a = n.attr("value")) {
    if (a->kind != Attr::TensorValue || a->t.elems() != 1) return Fail("ConstantOfShape: its value must be one element");
    type = a->t.type;
  }
  Dims o(shape.begin(), shape.end());
  ONNX_CHECK(checkedDims(n.op, o));
  out[0].type = type;
  out[0].dims = std::move(o);
  return Ok();
}

Status constantOfShapeRun(const Node& n, int64_t, TensorIn, std::vector<Tensor>& out) {
  Tensor& y = out[0];
  Alloc(y);
  size_t es = ElemSize(y.type);
  uint8_t one[8] = {0};
  if (const Attr* a = n.attr("value")) std::memcpy(one, a->t.bytes->data(), es);
  uint8_t* p = y.bytes->data();
  for (int64_t i = 0; i < y.elems(); ++i) std::memcpy(p + static_cast<size_t>(i) * es, one, es);
  return Ok();
}

double scalarAt(const Tensor& t) {
  switch (t.type) {
    case DType::Float:
      return t.data<float>()[0];
    case DType::Int32:
      return t.data<int32_t>()[0];
    default:
      return static_cast<double>(t.data<int64_t>()[0]);
  }
}

// The count of a Range, from its three known scalars.
Status rangeCount(const Tensor& start, const Tensor& limit, const Tensor& delta, int64_t* count) {
  double s = scalarAt(start), l = scalarAt(limit), d = scalarAt(delta);
  if (d == 0) return Fail("Range: delta is 0");
  double c = std::ceil((l - s) / d);
  if (!(c <= static_cast<double>(kMaxTensorElems))) return Fail("Range: too many elements");
  *count = c > 0 ? static_cast<int64_t>(c) : 0;
  return Ok();
}

Status rangeShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  for (size_t i = 0; i < 3; ++i) {
    ONNX_CHECK(Need(n.op, in, i));
    if (in[i]->type != in[0]->type) return Fail("Range: inputs of ", TypeName(in[0]->type), " and ", TypeName(in[i]->type));
    if (in[i]->type == DType::Bool) return Fail("Range: elements of bool are not supported");
    int64_t c = 0;
    ONNX_CHECK(Count(in[i]->dims, &c));
    if (c != 1) return Fail("Range: its inputs must be scalars");
    if (!in[i]->value) return Fail("Range: its inputs must be known before the run");
  }
  int64_t count = 0;
  ONNX_CHECK(rangeCount(*in[0]->value, *in[1]->value, *in[2]->value, &count));
  out[0].type = in[0]->type;
  out[0].dims = {count};
  return Ok();
}

Status rangeRun(const Node&, int64_t, TensorIn in, std::vector<Tensor>& out) {
  Tensor& y = out[0];
  Alloc(y);
  int64_t n = y.elems();
  switch (y.type) {
    case DType::Float: {
      // start + i * delta, as the operator defines it: no error piles up along the run.
      float s = in[0]->data<float>()[0], d = in[2]->data<float>()[0];
      for (int64_t i = 0; i < n; ++i) y.data<float>()[i] = s + static_cast<float>(i) * d;
      break;
    }
    default: {
      int64_t s = IntAt(*in[0], 0), d = IntAt(*in[2], 0);
      for (int64_t i = 0; i < n; ++i) {
        // In unsigned arithmetic: at the ends of int64 the product may pass the range
        // that the sum comes back into.
        auto v = static_cast<int64_t>(static_cast<uint64_t>(s) + static_cast<uint64_t>(i) * static_cast<uint64_t>(d));
        if (y.type == DType::Int32) {
          y.data<int32_t>()[i] = static_cast<int32_t>(v);
        } else {
          y.data<int64_t>()[i] = v;
        }
      }
    }
  }
  return Ok();
}

Status triluShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need(n.op, in, 0));
  if (in[0]->dims.size() < 2) return Fail("Trilu: input of rank ", std::to_string(in[0]->dims.size()));
  if (in.size() > 1 && in[1]) {
    int64_t c = 0;
    ONNX_CHECK(Count(in[1]->dims, &c));
    if (c != 1 || (in[1]->type != DType::Int64 && in[1]->type != DType::Int32)) return Fail("Trilu: k must be one int64");
  }
  out[0].type = in[0]->type;
  out[0].dims = in[0]->dims;
  return Ok();
}

Status triluRun(const Node& n, int64_t, TensorIn in, std::vector<Tensor>& out) {
  const Tensor& x = *in[0];
  Tensor& y = out[0];
  Alloc(y);
  int64_t k = in.size() > 1 && in[1] ? IntAt(*in[1], 0) : 0;
  bool upper = n.intAttr("upper", 1) != 0;
  size_t r = x.dims.size();
  int64_t rows = x.dims[r - 2], cols = x.dims[r - 1];
  int64_t mats = rows > 0 && cols > 0 ? x.elems() / (rows * cols) : 0;
  size_t es = ElemSize(x.type);
  const uint8_t* src = x.bytes->data();
  uint8_t* dst = y.bytes->data();
  for (int64_t m = 0; m < mats; ++m) {
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t j = 0; j < cols; ++j) {
        size_t at = static_cast<size_t>((m * rows + i) * cols + j) * es;
        // j - i compared with k, which may lie anywhere: far beyond the matrix keeps
        // all of it or none.
        bool keep = upper ? j - i >= k : j - i <= k;
        if (keep) {
          std::memcpy(dst + at, src + at, es);
        } else {
          std::memset(dst + at, 0, es);
        }
      }
    }
  }
  return Ok();
}

const OpDef kOps[] = {
    {"Transpose", transposeShape, transposeRun},
    {"Slice", sliceShape, sliceRun},
    {"Expand", expandShape, expandRun},
    {"ConstantOfShape", constantOfShapeShape, constantOfShapeRun},
    {"Range", rangeShape, rangeRun},
    {"Trilu", triluShape, triluRun},
};

}  // namespace

std::span<const OpDef> LayoutOps() { return kOps; }

}  // namespace zar::vision::onnx
