// Static planning and running. A plan is made for one set of input types and shapes
// and one list of outputs: the graph pruned to the nodes those outputs need, in
// topological order, with every value's shape computed, what is fixed before the run
// folded into constants, each intermediate's last use, and the run's peak memory,
// checked against the budget before anything runs.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vision/onnx/gemm.h"
#include "vision/onnx/model.h"
#include "vision/onnx/tensor.h"

namespace zar::vision::onnx {

struct Step {
  size_t node = 0;
  std::vector<int> in;        // value slots, -1 for an input left out
  std::vector<int> out;       // value slots, -1 for an output nobody uses
  std::vector<int> freeAfter; // slots whose last reader is this step
  // The bounds of a Clip or Relu that was this step's only reader, applied as it writes;
  // out then holds that node's output.
  std::optional<Clamp> clamp;
  // Nodes run in the same pass as this one (OpDef::chains), each reading the result of
  // the one before it; in holds their inputs but the first after this node's own
  // (inputs of them each), and out the last one's output.
  struct Chained {
    size_t node = 0;
    size_t inputs = 0;
    std::optional<Clamp> clamp;
  };
  std::vector<Chained> then;
};

struct Plan {
  std::vector<Meta> slots;                         // what each value is; fixed ones carry it
  std::vector<std::pair<std::string, int>> feeds;  // the inputs given, by name, and their slots
  std::vector<Step> steps;
  std::vector<int> outputs;  // the slot of each output asked for
  uint64_t peakBytes = 0;    // initializers, constants and the live values at their most
  uint64_t memoryLimit = 0;  // the budget it was checked against
};

// The feeds' types and dimensions, by name.
using FeedMetas = std::map<std::string, Meta, std::less<>>;

Status MakePlan(const Model& m, const FeedMetas& feeds, const std::vector<std::string>& outputs, uint64_t memoryLimit,
                Plan* out);

// Runs plan on feeds (the tensors MakePlan was told of) with buffers from pool; stop is
// asked between nodes; each output asked for goes to sink in order. *executed counts
// the nodes whose kernels ran.
Status Execute(const Model& m, const Plan& plan, BufferPool* pool, const std::map<std::string, Tensor, std::less<>>& feeds,
               const std::function<bool()>& stop, const std::function<Status(size_t, const Tensor&)>& sink,
               uint64_t* executed);

}  // namespace zar::vision::onnx
