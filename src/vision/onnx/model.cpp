// The loader: the one file that sees libonnx's protobuf classes. Everything the file
// states is checked here or by the planner before it is used.
#include "vision/onnx/model.h"

// Declares the export macro the generated onnx-ml.pb.h expects, then includes it.
#include <onnx/onnx_pb.h>

#include <climits>
#include <cstring>
#include <set>

#include "vision/onnx/ops.h"

namespace zar::vision::onnx {
namespace {

bool defaultDomain(const std::string& d) { return d.empty() || d == "ai.onnx"; }

Status readTensor(const ::onnx::TensorProto& p, Tensor* out) {
  const std::string& name = p.name();
  if (p.data_location() == ::onnx::TensorProto::EXTERNAL || p.external_data_size() > 0) {
    return Fail("tensor ", name, " is stored as external data, which is not read");
  }
  if (p.has_segment()) return Fail("tensor ", name, " is stored in segments");
  if (ElemSize(p.data_type()) == 0) return Fail("tensor ", name, " has elements of ", TypeName(p.data_type()));
  Dims dims(p.dims().begin(), p.dims().end());
  for (int64_t d : dims) {
    if (d < 0) return Fail("tensor ", name, " has a negative dimension in ", DimsText(dims));
  }
  int64_t n = 0;
  Status st = Count(dims, &n);
  if (!st) return Fail("tensor ", name, ": ", st.msg);
  out->type = static_cast<DType>(p.data_type());
  out->dims = dims;
  size_t es = ElemSize(p.data_type());
  auto length = [&](size_t got) {
    return Fail("tensor ", name, " holds ", std::to_string(got), " elements for ", DimsText(dims));
  };
  if (p.has_raw_data()) {
    const std::string& raw = p.raw_data();
    if (raw.size() != static_cast<size_t>(n) * es) {
      return Fail("tensor ", name, " holds ", std::to_string(raw.size()), " bytes for ", DimsText(dims), " of ", TypeName(p.data_type()));
    }
    out->bytes = std::make_shared<Bytes>(raw.begin(), raw.end());
    return Ok();
  }
  // The elements the file holds are counted before any memory is taken for them: the
  // dimensions alone may declare far more than the file could hold.
  int64_t held = 0;
  switch (out->type) {
    case DType::Float: held = p.float_data_size(); break;
    case DType::Int64: held = p.int64_data_size(); break;
    case DType::Int32:
    case DType::Bool: held = p.int32_data_size(); break;
  }
  if (held != n) return length(static_cast<size_t>(held));
  Alloc(*out);
  switch (out->type) {
    case DType::Float:
      if (n) std::memcpy(out->bytes->data(), p.float_data().data(), static_cast<size_t>(n) * 4);
      break;
    case DType::Int64:
      if (n) std::memcpy(out->bytes->data(), p.int64_data().data(), static_cast<size_t>(n) * 8);
      break;
    case DType::Int32:
      if (n) std::memcpy(out->bytes->data(), p.int32_data().data(), static_cast<size_t>(n) * 4);
      break;
    case DType::Bool:
      for (int64_t i = 0; i < n; ++i) (*out->bytes)[static_cast<size_t>(i)] = p.int32_data(static_cast<int>(i)) != 0;
      break;
  }
  return Ok();
}

Status readAttr(const ::onnx::AttributeProto& p, Attr* a) {
  switch (p.type()) {
    case ::onnx::AttributeProto::INT:
      a->kind = Attr::Int;
      a->i = p.i();
      break;
    case ::onnx::AttributeProto::FLOAT:
      a->kind = Attr::Float;
      a->f = p.f();
      break;
    case ::onnx::AttributeProto::INTS:
      a->kind = Attr::Ints;
      a->ints.assign(p.ints().begin(), p.ints().end());
      break;
    case ::onnx::AttributeProto::FLOATS:
      a->kind = Attr::Floats;
      a->floats.assign(p.floats().begin(), p.floats().end());
      break;
    case ::onnx::AttributeProto::STRING:
      a->kind = Attr::Str;
      a->s = p.s();
      break;
    case ::onnx::AttributeProto::TENSOR:
      a->kind = Attr::TensorValue;
      return readTensor(p.t(), &a->t);
    default:
      a->kind = Attr::Other;
      break;
  }
  return Ok();
}

ValueInfo readValueInfo(const ::onnx::ValueInfoProto& p) {
  ValueInfo v;
  v.name = p.name();
  if (p.type().has_tensor_type()) {
    const auto& tt = p.type().tensor_type();
    v.type = tt.elem_type();
    if (tt.has_shape()) {
      v.hasShape = true;
      for (const auto& d : tt.shape().dim()) v.dims.push_back(d.has_dim_value() ? d.dim_value() : -1);
    }
  }
  return v;
}

}  // namespace

Status Load(const uint8_t* data, size_t size, Model* out) {
  if (size > static_cast<size_t>(INT_MAX)) return Fail("model file of ", std::to_string(size), " bytes is too large");
  ::onnx::ModelProto proto;
  if (!proto.ParseFromArray(data, static_cast<int>(size))) return Fail("model file does not parse");
  Model m;
  bool found = false;
  for (const auto& op : proto.opset_import()) {
    if (!defaultDomain(op.domain())) continue;
    m.opset = op.version();
    found = true;
  }
  if (!found) return Fail("model imports no opset of the default domain");
  if (m.opset < kMinOpset || m.opset > kMaxOpset) {
    return Fail("opset ", std::to_string(m.opset), " is not supported (", std::to_string(kMinOpset), " to ",
                std::to_string(kMaxOpset), ")");
  }
  const ::onnx::GraphProto& g = proto.graph();
  if (g.sparse_initializer_size() > 0) return Fail("sparse initializers are not supported");
  for (const auto& p : g.initializer()) {
    Tensor t;
    ONNX_CHECK(readTensor(p, &t));
    if (m.initializers.count(p.name())) return Fail("initializer ", p.name(), " is given twice");
    m.initializerBytes += t.byteSize();
    m.initializers.emplace(p.name(), std::move(t));
  }
  std::set<std::string, std::less<>> produced;
  for (const auto& p : g.input()) {
    ValueInfo v = readValueInfo(p);
    m.declaredInputs.push_back(v);
    produced.insert(v.name);
    if (!m.initializers.count(v.name)) m.inputs.push_back(std::move(v));
  }
  for (const auto& [name, t] : m.initializers) produced.insert(name);
  for (const auto& p : g.output()) m.outputs.push_back(readValueInfo(p));
  if (m.outputs.empty()) return Fail("model has no outputs");
  for (const auto& p : g.node()) {
    if (!defaultDomain(p.domain())) {
      return Fail("operator ", p.op_type(), " of domain ", p.domain(), " is not supported");
    }
    if (!FindOp(p.op_type())) {
      return Fail("unsupported operator ", p.op_type(), " (opset ", std::to_string(m.opset), ")");
    }
    Node n;
    n.op = p.op_type();
    n.name = p.name();
    n.inputs.assign(p.input().begin(), p.input().end());
    n.outputs.assign(p.output().begin(), p.output().end());
    for (const std::string& o : n.outputs) {
      if (o.empty()) continue;
      if (!produced.insert(o).second) return Fail("value ", o, " is produced twice");
    }
    for (const auto& ap : p.attribute()) {
      Attr a;
      Status st = readAttr(ap, &a);
      if (!st) return Fail(n.label(), ": attribute ", ap.name(), ": ", st.msg);
      n.attrs[ap.name()] = std::move(a);
    }
    m.nodes.push_back(std::move(n));
  }
  // Packed copies are held beside their initializers for as long as the model, and
  // count against every run's budget with them; past kPackedBytes a node keeps only
  // its initializer, so that a large model still fits the budget it fitted before.
  uint64_t packedBytes = 0;
  for (Node& n : m.nodes) {
    if (const OpDef* op = FindOp(n.op); op->prepare) op->prepare(n, m);
    if (!n.packed) continue;
    const uint64_t bytes = n.packed->floats * sizeof(float);
    if (packedBytes + bytes > kPackedBytes) {
      n.packed.reset();
      n.packedFrom.reset();
      continue;
    }
    packedBytes += bytes;
  }
  m.initializerBytes += packedBytes;
  *out = std::move(m);
  return Ok();
}

}  // namespace zar::vision::onnx
