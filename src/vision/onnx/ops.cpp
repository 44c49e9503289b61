#include "vision/onnx/ops.h"

#include <algorithm>
#include <array>

namespace zar::vision::onnx {

std::string TypeName(int32_t code) {
  switch (code) {
    case ZAR_ONNX_FLOAT:
      return "float32";
    case ZAR_ONNX_INT32:
      return "int32";
    case ZAR_ONNX_INT64:
      return "int64";
    case ZAR_ONNX_BOOL:
      return "bool";
    default:
      return "type " + std::to_string(code);
  }
}

Status Count(const Dims& dims, int64_t* n) {
  int64_t p = 1;
  for (int64_t d : dims) {
    if (d < 0) return Fail("negative dimension in ", DimsText(dims));
    if (d != 0 && p > kMaxTensorElems / d) return Fail("tensor of ", DimsText(dims), " is too large");
    p *= d;
  }
  *n = p;
  return Ok();
}

std::string DimsText(const Dims& dims) {
  std::string s = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(dims[i]);
  }
  return s + "]";
}

Tensor NewTensor(DType type, Dims dims) {
  Tensor t;
  t.type = type;
  t.dims = std::move(dims);
  Alloc(t);
  return t;
}

namespace {
thread_local BufferPool* tlsPool = nullptr;
// What a pool keeps beyond the buffers a run has in use at once.
constexpr size_t kPoolBytes = size_t{256} << 20;
}  // namespace

PoolScope::PoolScope(BufferPool* pool) : previous(tlsPool) { tlsPool = pool; }
PoolScope::~PoolScope() { tlsPool = previous; }

void BufferPool::give(std::shared_ptr<Bytes>&& b) {
  if (!b || b.use_count() != 1 || b->size() < 4096 || held + b->size() > cap) return;
  held += b->size();
  size_t n = b->size();
  free.emplace(n, std::move(b));
}

void BufferPool::trim(size_t c) {
  cap = std::min(c, kPoolBytes);
  while (held > cap && !free.empty()) {
    auto last = std::prev(free.end());
    held -= last->first;
    free.erase(last);
  }
}

void Alloc(Tensor& out) {
  size_t n = out.byteSize();
  if (tlsPool) {
    auto it = tlsPool->free.find(n);
    if (it != tlsPool->free.end()) {
      out.bytes = std::move(it->second);
      tlsPool->free.erase(it);
      tlsPool->held -= n;
      return;
    }
  }
  out.bytes = std::make_shared<Bytes>(n);
}

Status NormAxis(std::string_view op, int64_t a, int64_t r, int64_t* out) {
  if (a < -r || a >= r) {
    return Fail(std::string(op), ": axis ", std::to_string(a), " is outside rank ", std::to_string(r));
  }
  *out = a < 0 ? a + r : a;
  return Ok();
}

Status Need(std::string_view op, MetaIn in, size_t i) {
  if (i >= in.size() || in[i] == nullptr) return Fail(std::string(op), ": input ", std::to_string(i), " is missing");
  return Ok();
}

Status BroadcastDims(std::string_view op, const Dims& a, const Dims& b, Dims* out) {
  size_t r = std::max(a.size(), b.size());
  Dims d(r);
  for (size_t i = 0; i < r; ++i) {
    int64_t x = i < r - a.size() ? 1 : a[i - (r - a.size())];
    int64_t y = i < r - b.size() ? 1 : b[i - (r - b.size())];
    if (x != y && x != 1 && y != 1) {
      return Fail(std::string(op), ": shapes ", DimsText(a), " and ", DimsText(b), " do not broadcast");
    }
    d[i] = x == 1 ? y : x;
  }
  *out = std::move(d);
  return Ok();
}

std::vector<int64_t> BroadcastStrides(const Dims& dims, const Dims& out) {
  std::vector<int64_t> s(out.size(), 0);
  int64_t step = 1;
  for (size_t i = dims.size(); i-- > 0;) {
    size_t o = i + (out.size() - dims.size());
    s[o] = dims[i] == 1 ? 0 : step;
    step *= dims[i];
  }
  return s;
}

Status KnownInts(std::string_view op, const Meta* m, const char* what, std::vector<int64_t>* out) {
  if (!m->value) return Fail(std::string(op), ": its ", what, " must be known before the run");
  if (m->type != DType::Int64 && m->type != DType::Int32) {
    return Fail(std::string(op), ": its ", what, " must be int64, not ", TypeName(m->type));
  }
  const Tensor& t = *m->value;
  out->resize(static_cast<size_t>(t.elems()));
  for (int64_t i = 0; i < t.elems(); ++i) (*out)[static_cast<size_t>(i)] = IntAt(t, i);
  return Ok();
}

std::span<const OpDef> (*const kFamilies[])() = {ShapeOps, MathOps, ConvOps, ElementwiseOps, ReduceOps, LayoutOps};

const OpDef* FindOp(std::string_view name) {
  for (auto familyOf : kFamilies) {
    auto family = familyOf();
    for (const OpDef& d : family) {
      if (name == d.name) return &d;
    }
  }
  return nullptr;
}

std::span<const OpDef> AllOps() {
  static const std::vector<OpDef> all = [] {
    std::vector<OpDef> v;
    for (auto familyOf : kFamilies) {
      auto family = familyOf();
      v.insert(v.end(), family.begin(), family.end());
    }
    return v;
  }();
  return all;
}

}  // namespace zar::vision::onnx
