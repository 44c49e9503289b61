// The operators: for each, what its outputs will be (type, shape and, where the inputs
// are fixed, the elements) and how it computes them. Every shape, index and size a
// model supplies is checked in the shape step, before any kernel reads memory.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "vision/onnx/gemm.h"
#include "vision/onnx/model.h"
#include "vision/onnx/tensor.h"

namespace zar::vision::onnx {

// Inputs are given in the node's order, null where an optional input is left out.
using MetaIn = std::span<const Meta* const>;
using TensorIn = std::span<const Tensor* const>;

// One node of a chain run in one pass: its inputs (the first, the result of the link
// before, left null after the head) and the bounds it clamps its result to, if any.
template <class In>
struct Link {
  const Node* node = nullptr;
  In in;
  const Clamp* clamp = nullptr;
};
using MetaLink = Link<MetaIn>;
using TensorLink = Link<TensorIn>;

struct OpDef {
  const char* name;
  // Sets the type and dimensions of each output (out has one entry per node output).
  Status (*shape)(const Node& n, int64_t opset, MetaIn in, std::vector<Meta>& out);
  // Fills out, whose entries carry the type and dimensions the shape step gave; a
  // kernel either allocates each output's bytes or shares an input's.
  Status (*run)(const Node& n, int64_t opset, TensorIn in, std::vector<Tensor>& out);
  // The outputs it can give; a node asking for more is refused.
  size_t maxOutputs = 1;
  // Where set, run with every element of the one output clamped as it is written, for
  // a plan that applies the Clip or Relu reading it in the same pass.
  Status (*runClamped)(const Node& n, int64_t opset, TensorIn in, std::vector<Tensor>& out, const Clamp& clamp) = nullptr;
  // Where set, called once for each of its nodes when the model is loaded, to work out
  // what the node's fixed inputs (initializers) give for every run.
  void (*prepare)(Node& n, const Model& m) = nullptr;
  // Where set, on the chain's head: whether the links (each after the first reading the
  // only result of the one before it) can run as one pass, band by band, so that the
  // results between them never leave the cache; and that run, which gives the last
  // link's result.
  bool (*chains)(std::span<const MetaLink> links) = nullptr;
  Status (*runChain)(std::span<const TensorLink> links, std::vector<Tensor>& out) = nullptr;
};

// The bounds a float Clip or Relu node n applies, when they are known before the run
// (attributes, or bound inputs fixed in the plan); false for any other node.
bool FixedClamp(const Node& n, int64_t opset, MetaIn in, Clamp* out);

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
// The strides of a tensor of dims read as the broadcast shape out (0 along a dimension
// it repeats).
std::vector<int64_t> BroadcastStrides(const Dims& dims, const Dims& out);
// An output of the type and dimensions of a float or integer first input.
Status NumericUnaryShape(const Node& n, int64_t opset, MetaIn in, std::vector<Meta>& out);
// The elements of an integer input known before the run (axes, shapes), into *out.
Status KnownInts(std::string_view op, const Meta* m, const char* what, std::vector<int64_t>* out);

// Marks a kernel whose element loops are compiled again for the wider vector units of
// x86-64 (AVX2, AVX-512), the copy the processor runs being picked when the module
// loads; everything it calls is inlined into each copy so that the loops get the wider
// units too. Products are not contracted into fused multiply-adds (the module is built
// with -ffp-contract=off), so every copy rounds as the plain one does and answers stay
// the same whichever runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ONNX_VECTOR_KERNEL __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"), flatten))
#else
#define ONNX_VECTOR_KERNEL
#endif

// e^x to within 2e-7 relative for x in [-87.3, 88.3], in plain arithmetic so that loops
// over it vectorise (a call into the C library's expf keeps every element scalar): x =
// n ln 2 + r, a polynomial for e^r on [-ln 2 / 2, ln 2 / 2], and 2^n put into the
// exponent bits. x outside is clamped, NaN to the low end: callers that may see NaN
// pass it on themselves.
inline float FastExp(float x) {
  x = x >= -87.3f ? x : -87.3f;
  x = x <= 88.3f ? x : 88.3f;
  // Rounds to the nearest integer by the float format itself, which SSE2 has.
  float n = (x * 1.44269504f + 12582912.0f) - 12582912.0f;
  float r = x - n * 0.693359375f + n * 2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  return p * std::bit_cast<float>((static_cast<int32_t>(n) + 127) << 23);
}

// The sum of f(0) .. f(n - 1), kept in eight running float sums that vectorise where
// one would not, added up in double at the end. For sums of normalisation and softmax
// rows, whose rounding stays far below what their callers compare.
template <class F>
double SumOf(int64_t n, F f) {
  float part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (int l = 0; l < 8; ++l) part[l] += f(k + l);
  }
  double sum = 0;
  for (int l = 0; l < 8; ++l) sum += part[l];
  for (; k < n; ++k) sum += f(k);
  return sum;
}

// The largest of p[0] .. p[n - 1] as a sequential std::max would give it (NaN passed
// over, -infinity for none), kept in sixteen running maxima so that the loop vectorises:
// the order does not change which value is largest.
inline float MaxOf(int64_t n, const float* p) {
  constexpr float low = -std::numeric_limits<float>::infinity();
  float part[16] = {low, low, low, low, low, low, low, low, low, low, low, low, low, low, low, low};
  int64_t k = 0;
  for (; k + 16 <= n; k += 16) {
    for (int l = 0; l < 16; ++l) part[l] = std::max(part[l], p[k + l]);
  }
  float mx = low;
  for (int l = 0; l < 16; ++l) mx = std::max(mx, part[l]);
  for (; k < n; ++k) mx = std::max(mx, p[k]);
  return mx;
}

// Calls f(i, offsets) for each element i of a tensor of dims out, in order, with the
// offset of the matching element in each of the N inputs of dims ins broadcast to out.
template <size_t N, class F>
void ForEachBroadcast(const Dims& out, const std::array<const Dims*, N>& ins, F f) {
  int64_t n = 1;
  for (int64_t d : out) n *= d;
  if (n == 0) return;
  const size_t r = out.size();
  std::array<std::vector<int64_t>, N> st;
  for (size_t k = 0; k < N; ++k) st[k] = BroadcastStrides(*ins[k], out);
  std::array<int64_t, N> off{};
  int64_t inner = r ? out[r - 1] : 1;
  std::vector<int64_t> idx(r, 0);
  for (int64_t done = 0; done < n; done += inner) {
    std::array<int64_t, N> at = off;
    for (int64_t j = 0; j < inner; ++j) {
      f(done + j, at);
      if (r) {
        for (size_t k = 0; k < N; ++k) at[k] += st[k][r - 1];
      }
    }
    for (size_t d = r - 1; r && d-- > 0;) {
      for (size_t k = 0; k < N; ++k) off[k] += st[k][d];
      if (++idx[d] < out[d]) break;
      for (size_t k = 0; k < N; ++k) off[k] -= st[k][d] * out[d];
      idx[d] = 0;
    }
  }
}

// The operator families' tables.
std::span<const OpDef> ShapeOps();
std::span<const OpDef> MathOps();
std::span<const OpDef> ConvOps();
std::span<const OpDef> ElementwiseOps();
std::span<const OpDef> ReduceOps();
std::span<const OpDef> LayoutOps();

}  // namespace zar::vision::onnx
