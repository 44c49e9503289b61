// The entry of the loadable ONNX runner: the one exported symbol (the build hides every
// other one, so the names of protobuf and OpenBLAS never meet the executable's). No
// exception leaves the module: each entry turns one into an error.
#include <cstring>
#include <exception>
#include <map>
#include <new>

#include "vision/onnx/model.h"
#include "vision/onnx/ops.h"
#include "vision/onnx/plan.h"

struct zar_onnx_model {
  zar::vision::onnx::Model model;
  // Plans by input types and shapes and outputs asked for; a session asks the same
  // few again and again, so a handful is kept.
  std::map<std::string, zar::vision::onnx::Plan> plans;
  zar::vision::onnx::BufferPool pool;
  uint64_t executed = 0;  // by the last run
};

namespace {

namespace o = zar::vision::onnx;

constexpr size_t kMaxPlans = 16;
// Shapes, axes, starts and ends have at most one element per dimension, and a tensor
// has at most 64; token ids (77 of them in an image-text query) stay unknown, so a
// query is not planned anew for every text.
constexpr int64_t kKnownFeedElems = 64;

void setErr(char* err, size_t len, const std::string& msg) {
  if (!err || len == 0) return;
  size_t n = std::min(len - 1, msg.size());
  std::memcpy(err, msg.data(), n);
  err[n] = '\0';
}

zar_onnx_model* load(const uint8_t* data, size_t size, char* err, size_t err_len) {
  try {
    auto m = std::make_unique<zar_onnx_model>();
    o::Status st = o::Load(data, size, &m->model);
    if (!st) {
      setErr(err, err_len, st.msg);
      return nullptr;
    }
    return m.release();
  } catch (const std::bad_alloc&) {
    setErr(err, err_len, "out of memory while loading the model");
  } catch (const std::exception& e) {
    setErr(err, err_len, std::string("model cannot be loaded: ") + e.what());
  }
  return nullptr;
}

void drop(zar_onnx_model* m) { delete m; }

size_t inputCount(const zar_onnx_model* m) { return m->model.inputs.size(); }
const char* inputName(const zar_onnx_model* m, size_t i) {
  return i < m->model.inputs.size() ? m->model.inputs[i].name.c_str() : nullptr;
}
size_t outputCount(const zar_onnx_model* m) { return m->model.outputs.size(); }
const char* outputName(const zar_onnx_model* m, size_t i) {
  return i < m->model.outputs.size() ? m->model.outputs[i].name.c_str() : nullptr;
}

// A copy of a checked feed's elements.
o::Tensor feedTensor(const zar_onnx_tensor& t) {
  o::Tensor x;
  x.type = static_cast<o::DType>(t.type);
  x.dims.assign(t.dims, t.dims + t.rank);
  const auto* p = static_cast<const uint8_t*>(t.data);
  x.bytes = std::make_shared<o::Bytes>(p, p + x.byteSize());
  return x;
}

// The feeds' types and shapes; their elements stay where the caller has them until
// the plan says which it reads (an image-text query sends an image of zeros its tower
// never looks at).
o::Status readFeeds(const zar_onnx_tensor* inputs, size_t n, o::FeedMetas* metas,
                    std::map<std::string, const zar_onnx_tensor*, std::less<>>* feeds) {
  for (size_t i = 0; i < n; ++i) {
    const zar_onnx_tensor& t = inputs[i];
    std::string name = t.name ? t.name : "";
    size_t es = o::ElemSize(t.type);
    if (es == 0) return o::Fail("input ", name, " has elements of ", o::TypeName(t.type));
    if (t.rank > 64 || (t.rank && !t.dims)) return o::Fail("input ", name, " has a bad rank");
    o::Dims dims(t.dims, t.dims + t.rank);
    int64_t elems = 0;
    o::Status st = o::Count(dims, &elems);
    if (!st) return o::Fail("input ", name, ": ", st.msg);
    if (elems > 0 && !t.data) return o::Fail("input ", name, " has no elements");
    o::Meta meta{static_cast<o::DType>(t.type), dims, std::nullopt};
    // Small integer inputs are the kind that give shapes and axes, and a scalar of any
    // type may bound a Range: planning sees their elements, and the plan is kept per
    // their values.
    bool ints = meta.type == o::DType::Int64 || meta.type == o::DType::Int32;
    if ((ints && elems <= kKnownFeedElems) || dims.empty()) meta.value = feedTensor(t);
    (*metas)[name] = std::move(meta);
    (*feeds)[name] = &t;
  }
  return o::Ok();
}

std::string planKey(const o::FeedMetas& metas, const char* const* outputs, size_t n_outputs, uint64_t limit) {
  // Appended piece by piece: g++ 12 at -O3 warns falsely on chains of string +.
  std::string key;
  for (const auto& [name, m] : metas) {
    key.append(name).append(":").append(std::to_string(static_cast<int>(m.type))).append(o::DimsText(m.dims));
    if (m.value) {
      key.append("=");
      if (m.type == o::DType::Int64 || m.type == o::DType::Int32) {
        o::Dims v;
        for (int64_t i = 0; i < m.value->elems(); ++i) v.push_back(o::IntAt(*m.value, i));
        key.append(o::DimsText(v));
      } else {
        // Other scalars by their bytes, which tell every value apart.
        static const char kHex[] = "0123456789abcdef";
        for (uint8_t b : *m.value->bytes) key.append(1, kHex[b >> 4]).append(1, kHex[b & 15]);
      }
    }
    key.append(";");
  }
  key.append("->");
  for (size_t i = 0; i < n_outputs; ++i) key.append(outputs[i]).append(";");
  return key.append(std::to_string(limit));
}

int runImpl(zar_onnx_model* m, const zar_onnx_tensor* inputs, size_t n_inputs, const char* const* outputs,
            size_t n_outputs, uint64_t memory_limit, zar_onnx_output_sink sink, void* sink_opaque,
            zar_onnx_stop_fn stop, void* stop_opaque, char* err, size_t err_len) {
  o::FeedMetas metas;
  std::map<std::string, const zar_onnx_tensor*, std::less<>> given;
  o::Status st = readFeeds(inputs, n_inputs, &metas, &given);
  if (!st) {
    setErr(err, err_len, st.msg);
    return 0;
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < n_outputs; ++i) {
    if (!outputs[i]) {
      setErr(err, err_len, "an output has no name");
      return 0;
    }
    names.emplace_back(outputs[i]);
  }
  // The plan depends on the feeds needed only, but feeds it ignores are few and cheap
  // to key on, and the budget is part of what was checked.
  std::string key = planKey(metas, outputs, n_outputs, memory_limit);
  auto it = m->plans.find(key);
  if (it == m->plans.end()) {
    o::Plan plan;
    st = o::MakePlan(m->model, metas, names, memory_limit, &plan);
    if (!st) {
      setErr(err, err_len, st.msg);
      return 0;
    }
    if (m->plans.size() >= kMaxPlans) m->plans.clear();
    it = m->plans.emplace(key, std::move(plan)).first;
  }
  std::map<std::string, o::Tensor, std::less<>> feeds;
  for (const auto& [name, slot] : it->second.feeds) {
    const o::Meta& known = metas.at(name);
    feeds[name] = known.value ? *known.value : feedTensor(*given.at(name));
  }
  st = o::Execute(
      m->model, it->second, &m->pool, feeds, [&] { return stop && stop(stop_opaque) != 0; },
      [&](size_t i, const o::Tensor& t) -> o::Status {
        zar_onnx_tensor out{outputs[i], static_cast<int32_t>(t.type), static_cast<uint32_t>(t.dims.size()),
                            t.dims.data(), t.bytes->data()};
        if (!sink(sink_opaque, &out)) return o::Fail("stopped");
        return o::Ok();
      },
      &m->executed);
  if (!st) {
    setErr(err, err_len, st.msg);
    return 0;
  }
  return 1;
}

int run(zar_onnx_model* m, const zar_onnx_tensor* inputs, size_t n_inputs, const char* const* outputs,
        size_t n_outputs, uint64_t memory_limit, zar_onnx_output_sink sink, void* sink_opaque, zar_onnx_stop_fn stop,
        void* stop_opaque, char* err, size_t err_len) {
  try {
    return runImpl(m, inputs, n_inputs, outputs, n_outputs, memory_limit, sink, sink_opaque, stop, stop_opaque, err,
                   err_len);
  } catch (const std::bad_alloc&) {
    setErr(err, err_len, "out of memory during the run");
  } catch (const std::exception& e) {
    setErr(err, err_len, std::string("run failed: ") + e.what());
  }
  return 0;
}

uint64_t executedNodes(const zar_onnx_model* m) { return m->executed; }

int supports(const char* op_type, int64_t opset) {
  return op_type && opset >= o::kMinOpset && opset <= o::kMaxOpset && o::FindOp(op_type) != nullptr;
}

const zar_vision_native kTable = {
    ZAR_VISION_NATIVE_ABI, load, drop, inputCount, inputName, outputCount, outputName, run, supports, executedNodes,
};

}  // namespace

extern "C" const zar_vision_native* zar_vision_native_v1(void) { return &kTable; }
