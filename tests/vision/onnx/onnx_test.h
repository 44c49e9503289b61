// Shared pieces of the native runner's suites: the module's table, tensors of the model
// format turned into the table's form, and the runner's outputs kept for comparison.
#pragma once

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "vision/native.h"

namespace zar::vision::testing {

inline const zar_vision_native* Api() {
  const Result<const zar_vision_native*>& api = NativeTable();
  return api ? *api : nullptr;
}

// A tensor with its own bytes, lent to the table as a zar_onnx_tensor.
struct Owned {
  std::string name;
  int32_t type = ZAR_ONNX_FLOAT;
  std::vector<int64_t> dims;
  std::vector<uint8_t> bytes;

  zar_onnx_tensor view() const {
    return {name.c_str(), type, static_cast<uint32_t>(dims.size()), dims.data(), bytes.data()};
  }
  template <class T>
  const T* as() const {
    return reinterpret_cast<const T*>(bytes.data());
  }
  int64_t elems() const {
    int64_t n = 1;
    for (int64_t d : dims) n *= d;
    return n;
  }
};

inline Owned FloatTensor(std::string name, std::vector<int64_t> dims, const std::vector<float>& v) {
  Owned t{std::move(name), ZAR_ONNX_FLOAT, std::move(dims), {}};
  t.bytes.resize(v.size() * 4);
  if (!v.empty()) std::memcpy(t.bytes.data(), v.data(), v.size() * 4);
  return t;
}

// The elements of a tensor of the model format in the table's layout.
inline Owned FromProto(const ::onnx::TensorProto& p) {
  Owned t;
  t.name = p.name();
  t.type = p.data_type();
  t.dims.assign(p.dims().begin(), p.dims().end());
  int64_t n = t.elems();
  if (p.has_raw_data()) {
    t.bytes.assign(p.raw_data().begin(), p.raw_data().end());
    return t;
  }
  switch (t.type) {
    case ZAR_ONNX_FLOAT:
      t.bytes.resize(static_cast<size_t>(n) * 4);
      if (n) std::memcpy(t.bytes.data(), p.float_data().data(), t.bytes.size());
      break;
    case ZAR_ONNX_INT64:
      t.bytes.resize(static_cast<size_t>(n) * 8);
      if (n) std::memcpy(t.bytes.data(), p.int64_data().data(), t.bytes.size());
      break;
    case ZAR_ONNX_INT32:
      t.bytes.resize(static_cast<size_t>(n) * 4);
      if (n) std::memcpy(t.bytes.data(), p.int32_data().data(), t.bytes.size());
      break;
    case ZAR_ONNX_BOOL:
      for (int64_t i = 0; i < n; ++i) t.bytes.push_back(p.int32_data(static_cast<int>(i)) != 0);
      break;
    default:
      break;
  }
  return t;
}

struct RunResult {
  bool ok = false;
  std::string err;
  std::vector<Owned> outputs;
};

inline int keepOutput(void* opaque, const zar_onnx_tensor* t) {
  auto* r = static_cast<RunResult*>(opaque);
  Owned o{t->name, t->type, std::vector<int64_t>(t->dims, t->dims + t->rank), {}};
  size_t es = t->type == ZAR_ONNX_INT64 ? 8 : (t->type == ZAR_ONNX_BOOL ? 1 : 4);
  const auto* p = static_cast<const uint8_t*>(t->data);
  o.bytes.assign(p, p + static_cast<size_t>(o.elems()) * es);
  r->outputs.push_back(std::move(o));
  return 1;
}

// Runs the loaded model on inputs for outputs, within limit bytes.
inline RunResult RunModel(zar_onnx_model* m, const std::vector<Owned>& inputs, const std::vector<std::string>& outputs,
                     uint64_t limit = kRunnerMemoryBytes, zar_onnx_stop_fn stop = nullptr, void* stop_opaque = nullptr) {
  std::vector<zar_onnx_tensor> in;
  for (const Owned& t : inputs) in.push_back(t.view());
  std::vector<const char*> out;
  for (const std::string& o : outputs) out.push_back(o.c_str());
  RunResult r;
  char err[512] = {0};
  r.ok = Api()->run(m, in.data(), in.size(), out.data(), out.size(), limit, keepOutput, &r, stop, stop_opaque, err,
                    sizeof err) == 1;
  r.err = err;
  return r;
}

// A loaded model that is dropped with its holder; err holds the load's reason.
struct Loaded {
  zar_onnx_model* m = nullptr;
  std::string err;
  explicit Loaded(const std::string& bytes) {
    char buf[512] = {0};
    m = Api()->load(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), buf, sizeof buf);
    err = buf;
  }
  ~Loaded() {
    if (m) Api()->drop(m);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
};

}  // namespace zar::vision::testing
