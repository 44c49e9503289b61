// libFuzzer target: the native ONNX runner over arbitrary model bytes. Whatever loads
// is planned for its declared inputs (open dimensions as 2, at most a few thousand
// elements each) within a small budget and run, so the shape checks, the planner and
// the kernels all see hostile graphs.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vision/onnx/model.h"
#include "vision/onnx/ops.h"
#include "vision/onnx/plan.h"

namespace o = zar::vision::onnx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  o::Model m;
  if (!o::Load(data, size, &m)) return 0;
  o::FeedMetas metas;
  std::map<std::string, o::Tensor, std::less<>> feeds;
  for (const o::ValueInfo& v : m.inputs) {
    int32_t type = o::ElemSize(v.type) ? v.type : ZAR_ONNX_FLOAT;
    o::Dims dims;
    for (int64_t d : v.dims) dims.push_back(d < 0 ? 2 : std::min<int64_t>(d, 64));
    int64_t n = 0;
    if (!o::Count(dims, &n) || n > 4096) return 0;
    o::Tensor t = o::NewTensor(static_cast<o::DType>(type), dims);
    for (size_t i = 0; i < t.bytes->size(); ++i) (*t.bytes)[i] = static_cast<uint8_t>(i * 7 % 5);
    metas[v.name] = o::Meta{t.type, dims, std::nullopt};
    feeds[v.name] = std::move(t);
  }
  std::vector<std::string> outputs;
  for (const o::ValueInfo& v : m.outputs) outputs.push_back(v.name);
  o::Plan plan;
  if (!o::MakePlan(m, metas, outputs, uint64_t{64} << 20, &plan)) return 0;
  o::BufferPool pool;
  uint64_t executed = 0;
  (void)o::Execute(m, plan, &pool, feeds, {}, [](size_t, const o::Tensor&) { return o::Ok(); }, &executed);
  return 0;
}
