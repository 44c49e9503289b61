// Small graphs written with libonnx's classes, for the cases no fixture file shows:
// hostile files, value-dependent failures and graphs shaped for one session check.
#pragma once

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zar::vision::testing {

class GraphBuilder {
 public:
  explicit GraphBuilder(int64_t opset = 13, std::string domain = "") {
    m_.set_ir_version(7);
    auto* op = m_.add_opset_import();
    op->set_domain(std::move(domain));
    op->set_version(opset);
  }
  void Input(const std::string& name, int32_t type, const std::vector<int64_t>& dims) {
    value(m_.mutable_graph()->add_input(), name, type, dims);
  }
  void Output(const std::string& name, int32_t type = ::onnx::TensorProto::FLOAT) {
    value(m_.mutable_graph()->add_output(), name, type, {});
    m_.mutable_graph()->mutable_output()->rbegin()->mutable_type()->mutable_tensor_type()->clear_shape();
  }
  ::onnx::NodeProto* Node(const std::string& op, const std::vector<std::string>& in,
                          const std::vector<std::string>& out) {
    auto* n = m_.mutable_graph()->add_node();
    n->set_op_type(op);
    for (const auto& s : in) n->add_input(s);
    for (const auto& s : out) n->add_output(s);
    return n;
  }
  static void Ints(::onnx::NodeProto* n, const std::string& name, const std::vector<int64_t>& v) {
    auto* a = n->add_attribute();
    a->set_name(name);
    a->set_type(::onnx::AttributeProto::INTS);
    for (int64_t x : v) a->add_ints(x);
  }
  static void Int(::onnx::NodeProto* n, const std::string& name, int64_t v) {
    auto* a = n->add_attribute();
    a->set_name(name);
    a->set_type(::onnx::AttributeProto::INT);
    a->set_i(v);
  }
  ::onnx::TensorProto* Floats(const std::string& name, const std::vector<int64_t>& dims, const std::vector<float>& v) {
    auto* t = init(name, ::onnx::TensorProto::FLOAT, dims);
    for (float x : v) t->add_float_data(x);
    return t;
  }
  ::onnx::TensorProto* Int64s(const std::string& name, const std::vector<int64_t>& dims,
                              const std::vector<int64_t>& v) {
    auto* t = init(name, ::onnx::TensorProto::INT64, dims);
    for (int64_t x : v) t->add_int64_data(x);
    return t;
  }
  ::onnx::ModelProto& Proto() { return m_; }
  std::string Bytes() const { return m_.SerializeAsString(); }

 private:
  static void value(::onnx::ValueInfoProto* v, const std::string& name, int32_t type, const std::vector<int64_t>& dims) {
    v->set_name(name);
    auto* tt = v->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(type);
    auto* shape = tt->mutable_shape();
    for (int64_t d : dims) shape->add_dim()->set_dim_value(d);
  }
  ::onnx::TensorProto* init(const std::string& name, int32_t type, const std::vector<int64_t>& dims) {
    auto* t = m_.mutable_graph()->add_initializer();
    t->set_name(name);
    t->set_data_type(type);
    for (int64_t d : dims) t->add_dims(d);
    return t;
  }
  ::onnx::ModelProto m_;
};

}  // namespace zar::vision::testing
