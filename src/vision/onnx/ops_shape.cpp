// The operators that only move elements or describe shapes: Flatten, Reshape, Concat,
// Shape, Gather, Unsqueeze, Squeeze, Constant, Identity and Dropout (inference).
#include <algorithm>
#include <cstring>

#include "vision/onnx/ops.h"

namespace zar::vision::onnx {
namespace {

// Outputs that share the first input's bytes under their own dimensions.
Status aliasRun(const Node&, int64_t, TensorIn in, std::vector<Tensor>& out) {
  out[0].bytes = in[0]->bytes;
  return Ok();
}

Status checkedDims(std::string_view op, const Dims& d) {
  int64_t n = 0;
  Status st = Count(d, &n);
  if (!st) return Fail(std::string(op), ": ", st.msg);
  return Ok();
}

Status flattenShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need("Flatten", in, 0));
  const Dims& d = in[0]->dims;
  int64_t r = static_cast<int64_t>(d.size());
  int64_t axis = n.intAttr("axis", 1);
  if (axis < -r || axis > r) return Fail("Flatten: axis ", std::to_string(axis), " is outside rank ", std::to_string(r));
  if (axis < 0) axis += r;
  int64_t a = 1, b = 1;
  for (int64_t i = 0; i < r; ++i) (i < axis ? a : b) *= d[static_cast<size_t>(i)];
  out[0].type = in[0]->type;
  out[0].dims = {a, b};
  return Ok();
}

Status reshapeShape(const Node& n, int64_t opset, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need("Reshape", in, 0));
  std::vector<int64_t> shape;
  if (opset < 5) {
    const std::vector<int64_t>* s = n.intsAttr("shape");
    if (!s) return Fail("Reshape: no shape");
    shape = *s;
  } else {
    ONNX_CHECK(Need("Reshape", in, 1));
    ONNX_CHECK(KnownInts("Reshape", in[1], "shape", &shape));
  }
  const Dims& src = in[0]->dims;
  bool allowzero = n.intAttr("allowzero", 0) != 0;
  Dims d(shape.size());
  int infer = -1;
  int64_t known = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    int64_t s = shape[i];
    if (s == 0 && !allowzero) {
      if (i >= src.size()) return Fail("Reshape: dimension ", std::to_string(i), " copies a dimension that ", DimsText(src), " lacks");
      s = src[i];
    }
    if (s == -1) {
      if (infer >= 0) return Fail("Reshape: more than one -1 in ", DimsText(shape));
      infer = static_cast<int>(i);
      continue;
    }
    if (s < 0) return Fail("Reshape: bad dimension ", std::to_string(s), " in ", DimsText(shape));
    if (s != 0 && known > kMaxTensorElems / s) return Fail("Reshape: ", DimsText(shape), " is too large");
    known *= s;
    d[i] = s;
  }
  int64_t total = 0;
  ONNX_CHECK(Count(src, &total));
  if (infer >= 0) {
    if (known == 0 || total % known != 0) {
      return Fail("Reshape: cannot reshape ", DimsText(src), " to ", DimsText(shape));
    }
    d[static_cast<size_t>(infer)] = total / known;
  } else if (known != total) {
    return Fail("Reshape: cannot reshape ", DimsText(src), " to ", DimsText(shape));
  }
  out[0].type = in[0]->type;
  out[0].dims = std::move(d);
  return Ok();
}

Status concatShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  if (in.empty()) return Fail("Concat: no inputs");
  for (size_t i = 0; i < in.size(); ++i) ONNX_CHECK(Need("Concat", in, i));
  const Dims& first = in[0]->dims;
  if (!n.attr("axis")) return Fail("Concat: no axis");
  int64_t axis = 0;
  ONNX_CHECK(NormAxis("Concat", n.intAttr("axis", 0), static_cast<int64_t>(first.size()), &axis));
  Dims d = first;
  d[static_cast<size_t>(axis)] = 0;
  for (const Meta* m : in) {
    if (m->type != in[0]->type) return Fail("Concat: inputs of ", TypeName(in[0]->type), " and ", TypeName(m->type));
    if (m->dims.size() != first.size()) return Fail("Concat: inputs of ranks ", std::to_string(first.size()), " and ", std::to_string(m->dims.size()));
    for (size_t k = 0; k < first.size(); ++k) {
      if (static_cast<int64_t>(k) == axis) continue;
      if (m->dims[k] != first[k]) return Fail("Concat: shapes ", DimsText(first), " and ", DimsText(m->dims), " differ off the axis");
    }
    d[static_cast<size_t>(axis)] += m->dims[static_cast<size_t>(axis)];
  }
  ONNX_CHECK(checkedDims("Concat", d));
  out[0].type = in[0]->type;
  out[0].dims = std::move(d);
  return Ok();
}

Status concatRun(const Node& n, int64_t, TensorIn in, std::vector<Tensor>& out) {
  Tensor& y = out[0];
  Alloc(y);
  int64_t axis = n.intAttr("axis", 0);
  if (axis < 0) axis += static_cast<int64_t>(y.dims.size());
  int64_t outer = 1;
  for (int64_t i = 0; i < axis; ++i) outer *= y.dims[static_cast<size_t>(i)];
  size_t rowOut = y.byteSize() / static_cast<size_t>(std::max<int64_t>(outer, 1));
  size_t at = 0;
  for (const Tensor* x : in) {
    size_t row = outer ? x->byteSize() / static_cast<size_t>(outer) : 0;
    for (int64_t o = 0; o < outer; ++o) {
      if (row) std::memcpy(y.bytes->data() + static_cast<size_t>(o) * rowOut + at, x->bytes->data() + static_cast<size_t>(o) * row, row);
    }
    at += row;
  }
  return Ok();
}

void shapeSlice(const Node& n, int64_t opset, int64_t r, int64_t* start, int64_t* end) {
  *start = 0;
  *end = r;
  if (opset < 15) return;
  auto clampIndex = [r](int64_t v) {
    if (v < 0) v += r;
    return std::clamp<int64_t>(v, 0, r);
  };
  *start = clampIndex(n.intAttr("start", 0));
  if (n.attr("end")) *end = clampIndex(n.intAttr("end", r));
  if (*end < *start) *end = *start;
}

Status shapeRun(const Node& n, int64_t opset, TensorIn in, std::vector<Tensor>& out) {
  int64_t r = static_cast<int64_t>(in[0]->dims.size()), s = 0, e = 0;
  shapeSlice(n, opset, r, &s, &e);
  Alloc(out[0]);
  for (int64_t i = s; i < e; ++i) out[0].data<int64_t>()[i - s] = in[0]->dims[static_cast<size_t>(i)];
  return Ok();
}

Status shapeShape(const Node& n, int64_t opset, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need("Shape", in, 0));
  int64_t r = static_cast<int64_t>(in[0]->dims.size()), s = 0, e = 0;
  shapeSlice(n, opset, r, &s, &e);
  out[0].type = DType::Int64;
  out[0].dims = {e - s};
  // Known from the shape alone, whatever the elements.
  Tensor x;
  x.type = in[0]->type;
  x.dims = in[0]->dims;
  std::vector<Tensor> y(1);
  y[0].type = DType::Int64;
  y[0].dims = out[0].dims;
  const Tensor* xs[] = {&x};
  ONNX_CHECK(shapeRun(n, opset, xs, y));
  out[0].value = std::move(y[0]);
  return Ok();
}

Status gatherShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need("Gather", in, 0));
  ONNX_CHECK(Need("Gather", in, 1));
  if (in[1]->type != DType::Int64 && in[1]->type != DType::Int32) {
    return Fail("Gather: indices of ", TypeName(in[1]->type));
  }
  const Dims& d = in[0]->dims;
  int64_t axis = 0;
  ONNX_CHECK(NormAxis("Gather", n.intAttr("axis", 0), static_cast<int64_t>(d.size()), &axis));
  Dims o(d.begin(), d.begin() + axis);
  o.insert(o.end(), in[1]->dims.begin(), in[1]->dims.end());
  o.insert(o.end(), d.begin() + axis + 1, d.end());
  ONNX_CHECK(checkedDims("Gather", o));
  out[0].type = in[0]->type;
  out[0].dims = std::move(o);
  return Ok();
}

Status gatherRun(const Node& n, int64_t, TensorIn in, std::vector<Tensor>& out) {
  const Tensor& x = *in[0];
  const Tensor& idx = *in[1];
  int64_t axis = n.intAttr("axis", 0);
  if (axis < 0) axis += static_cast<int64_t>(x.dims.size());
  int64_t outer = 1, inner = 1, s = x.dims[static_cast<size_t>(axis)];
  for (int64_t i = 0; i < axis; ++i) outer *= x.dims[static_cast<size_t>(i)];
  for (size_t i = static_cast<size_t>(axis) + 1; i < x.dims.size(); ++i) inner *= x.dims[i];
  int64_t k = idx.elems();
  for (int64_t j = 0; j < k; ++j) {
    int64_t v = IntAt(idx, j);
    if (v < -s || v >= s) return Fail("Gather: index ", std::to_string(v), " is outside [", std::to_string(-s), ", ", std::to_string(s - 1), "]");
  }
  Alloc(out[0]);
  size_t block = static_cast<size_t>(inner) * ElemSize(x.type);
  uint8_t* dst = out[0].bytes->data();
  const uint8_t* src = x.bytes->data();
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t j = 0; j < k; ++j) {
      int64_t v = IntAt(idx, j);
      if (v < 0) v += s;
      std::memcpy(dst, src + (static_cast<size_t>(o * s + v)) * block, block);
      dst += block;
    }
  }
  return Ok();
}

// The axes of Unsqueeze and Squeeze: an attribute up to opset 12, an input from 13.
Status axesOf(const Node& n, int64_t opset, MetaIn in, std::vector<int64_t>* axes, bool* given) {
  *given = false;
  if (opset < 13) {
    if (const std::vector<int64_t>* a = n.intsAttr("axes")) {
      *axes = *a;
      *given = true;
    }
    return Ok();
  }
  if (in.size() > 1 && in[1]) {
    ONNX_CHECK(KnownInts(n.op, in[1], "axes", axes));
    *given = true;
  }
  return Ok();
}

Status unsqueezeShape(const Node& n, int64_t opset, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need("Unsqueeze", in, 0));
  std::vector<int64_t> axes;
  bool given = false;
  ONNX_CHECK(axesOf(n, opset, in, &axes, &given));
  if (!given) return Fail("Unsqueeze: no axes");
  const Dims& d = in[0]->dims;
  int64_t r = static_cast<int64_t>(d.size() + axes.size());
  std::vector<bool> added(static_cast<size_t>(r), false);
  for (int64_t a : axes) {
    int64_t k = 0;
    ONNX_CHECK(NormAxis("Unsqueeze", a, r, &k));
    if (added[static_cast<size_t>(k)]) return Fail("Unsqueeze: axis ", std::to_string(a), " given twice");
    added[static_cast<size_t>(k)] = true;
  }
  Dims o;
  size_t j = 0;
  for (int64_t i = 0; i < r; ++i) o.push_back(added[static_cast<size_t>(i)] ? 1 : d[j++]);
  out[0].type = in[0]->type;
  out[0].dims = std::move(o);
  return Ok();
}

Status squeezeShape(const Node& n, int64_t opset, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need("Squeeze", in, 0));
  std::vector<int64_t> axes;
  bool given = false;
  ONNX_CHECK(axesOf(n, opset, in, &axes, &given));
  const Dims& d = in[0]->dims;
  int64_t r = static_cast<int64_t>(d.size());
  std::vector<bool> drop(d.size(), false);
  if (!given) {
    for (size_t i = 0; i < d.size(); ++i) drop[i] = d[i] == 1;
  }
  for (int64_t a : axes) {
    int64_t k = 0;
    ONNX_CHECK(NormAxis("Squeeze", a, r, &k));
    if (d[static_cast<size_t>(k)] != 1) {
      return Fail("Squeeze: dimension ", std::to_string(a), " of ", DimsText(d), " is not 1");
    }
    drop[static_cast<size_t>(k)] = true;
  }
  Dims o;
  for (size_t i = 0; i < d.size(); ++i) {
    if (!drop[i]) o.push_back(d[i]);
  }
  out[0].type = in[0]->type;
  out[0].dims = std::move(o);
  return Ok();
}

Status constantValue(const Node& n, Tensor* t) {
  if (const Attr* a = n.attr("value"); a && a->kind == Attr::TensorValue) {
    *t = a->t;
    return Ok();
  }
  if (const Attr* a = n.attr("value_float"); a && a->kind == Attr::Float) {
    *t = NewTensor(DType::Float, {});
    t->data<float>()[0] = a->f;
    return Ok();
  }
  if (const Attr* a = n.attr("value_int"); a && a->kind == Attr::Int) {
    *t = NewTensor(DType::Int64, {});
    t->data<int64_t>()[0] = a->i;
    return Ok();
  }
  if (const Attr* a = n.attr("value_floats"); a && a->kind == Attr::Floats) {
    *t = NewTensor(DType::Float, {static_cast<int64_t>(a->floats.size())});
    if (!a->floats.empty()) std::memcpy(t->bytes->data(), a->floats.data(), a->floats.size() * 4);
    return Ok();
  }
  if (const Attr* a = n.attr("value_ints"); a && a->kind == Attr::Ints) {
    *t = NewTensor(DType::Int64, {static_cast<int64_t>(a->ints.size())});
    if (!a->ints.empty()) std::memcpy(t->bytes->data(), a->ints.data(), a->ints.size() * 8);
    return Ok();
  }
  return Fail("Constant: no value of a supported kind");
}

Status constantShape(const Node& n, int64_t, MetaIn, std::vector<Meta>& out) {
  Tensor t;
  ONNX_CHECK(constantValue(n, &t));
  out[0].type = t.type;
  out[0].dims = t.dims;
  out[0].value = std::move(t);
  return Ok();
}

Status constantRun(const Node& n, int64_t, TensorIn, std::vector<Tensor>& out) { return constantValue(n, &out[0]); }

Status identityShape(const Node& n, int64_t, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(Need(n.op, in, 0));
  out[0].type = in[0]->type;
  out[0].dims = in[0]->dims;
  return Ok();
}

bool trainingMode(const Tensor& t) { return t.elems() > 0 && t.bytes->at(0) != 0; }

Status dropoutShape(const Node& n, int64_t opset, MetaIn in, std::vector<Meta>& out) {
  ONNX_CHECK(identityShape(n, opset, in, out));
  if (in.size() > 2 && in[2] && in[2]->value && trainingMode(*in[2]->value)) {
    return Fail("Dropout: training mode is not supported");
  }
  if (out.size() > 1) {
    out[1].type = DType::Bool;
    out[1].dims = in[0]->dims;
  }
  return Ok();
}

Status dropoutRun(const Node&, int64_t, TensorIn in, std::vector<Tensor>& out) {
  if (in.size() > 2 && in[2] && trainingMode(*in[2])) return Fail("Dropout: training mode is not supported");
  out[0].bytes = in[0]->bytes;
  if (out.size() > 1) {
    Alloc(out[1]);
    std::fill(out[1].bytes->begin(), out[1].bytes->end(), uint8_t{1});
  }
  return Ok();
}

const OpDef kOps[] = {
    {"Flatten", flattenShape, aliasRun},     {"Reshape", reshapeShape, aliasRun},
    {"Concat", concatShape, concatRun},      {"Shape", shapeShape, shapeRun},
    {"Gather", gatherShape, gatherRun},      {"Unsqueeze", unsqueezeShape, aliasRun},
    {"Squeeze", squeezeShape, aliasRun},     {"Constant", constantShape, constantRun},
    {"Identity", identityShape, aliasRun},   {"Dropout", dropoutShape, dropoutRun, 2},
};

}  // namespace

std::span<const OpDef> ShapeOps() { return kOps; }

}  // namespace zar::vision::onnx
