// The operators: for each, what its outputs will be (type, shape and, where the inputs
// are fixed, the elements) and how it computes them. Every shape, index and size a
// model supplies is checked in the shape step, before any kernel reads memory.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "vision/onnx/model.h"
#include "vision/onnx/tensor.h"

namespace zar::vision::onnx {

// Inputs are given in the node's order, null where an optional input is left out.
using MetaIn = std::span<const Meta* const>;
using TensorIn = std::span<const Tensor* const>;

struct OpDef {
  const char* name;
  // Sets the type and dimensions of each output (out has one entry per node output).
  Status (*shape)(const Node& n, int64_t opset, MetaIn in, std::vector<Meta>& out);
  // Fills out, whose entries carry the type and dimensions the shape step gave; a
  // kernel either allocates each output's bytes or shares an input's.
  Status (*run)(const Node& n, int64_t opset, TensorIn in, std::vector<Tensor>& out);
  // The outputs it can give; a node asking for more is refused.
  size_t maxOutputs = 1;
};

// The operator of the default domain called name, or null.
const OpDef* FindOp(std::string_view name);
// Every operator the runner has, for messages and the conformance harness.
std::span<const OpDef> AllOps();

// Shared checks of the kernels.
// The axis a (negative counts from the end) of a tensor of rank r, into *out.
Status NormAxis(std::string_view op, int64_t a, int64_t r, int64_t* out);
// Gives out its own zeroed bytes for its type and dimensions.
void Alloc(Tensor& out);
// The input i, which must be present; the message names the operator.
Status Need(std::string_view op, MetaIn in, size_t i);
// The multidirectional broadcast of a and b.
Status BroadcastDims(std::string_view op, const Dims& a, const Dims& b, Dims* out);

// The operator families' tables.
std::span<const OpDef> ShapeOps();
std::span<const OpDef> MathOps();
std::span<const OpDef> ConvOps();

}  // namespace zar::vision::onnx
