// A loaded model: the checked graph in the runner's own records, so that only the
// loader sees the protobuf classes. Built once by Load, then read only by the planner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vision/onnx/tensor.h"

namespace zar::vision::onnx {

struct PackedRows;

struct Attr {
  enum Kind { Int, Float, Ints, Floats, Str, TensorValue, Other } kind = Other;
  int64_t i = 0;
  float f = 0;
  std::vector<int64_t> ints;
  std::vector<float> floats;
  std::string s;
  Tensor t;
};

struct Node {
  std::string op;
  std::string name;
  std::vector<std::string> inputs;  // "" for an optional input left out
  std::vector<std::string> outputs;
  std::map<std::string, Attr, std::less<>> attrs;
  // A fixed input copied once at load into the order a kernel reads it (a
  // convolution's weights, packed for its product), with the bytes it was copied from;
  // a kernel given other bytes for that input reads them as they are.
  std::shared_ptr<const PackedRows> packed;
  std::shared_ptr<const Bytes> packedFrom;

  const Attr* attr(std::string_view key) const {
    auto it = attrs.find(key);
    return it == attrs.end() ? nullptr : &it->second;
  }
  int64_t intAttr(std::string_view key, int64_t dflt) const {
    const Attr* a = attr(key);
    return a && a->kind == Attr::Int ? a->i : dflt;
  }
  float floatAttr(std::string_view key, float dflt) const {
    const Attr* a = attr(key);
    return a && a->kind == Attr::Float ? a->f : dflt;
  }
  std::string strAttr(std::string_view key, std::string dflt) const {
    const Attr* a = attr(key);
    return a && a->kind == Attr::Str ? a->s : dflt;
  }
  // The ints of key, or none when the node does not set it.
  const std::vector<int64_t>* intsAttr(std::string_view key) const {
    const Attr* a = attr(key);
    return a && a->kind == Attr::Ints ? &a->ints : nullptr;
  }
  // What the node is called in messages: its operator, and its name when it has one.
  std::string label() const { return name.empty() ? op : op + " " + name; }
};

// A graph input or output as declared: its element type (0 when not said) and, for
// an input, its declared dimensions (-1 where a dimension is left open).
struct ValueInfo {
  std::string name;
  int32_t type = 0;
  bool hasShape = false;
  Dims dims;
};

struct Model {
  int64_t opset = 0;  // of the default domain
  std::vector<Node> nodes;
  std::map<std::string, Tensor, std::less<>> initializers;
  uint64_t initializerBytes = 0;
  std::vector<ValueInfo> inputs;  // the inputs no initializer gives
  std::vector<ValueInfo> declaredInputs;  // every graph input, initializers included
  std::vector<ValueInfo> outputs;
};

// The most bytes a model's packed copies of its initializers take (Node::packed).
inline constexpr uint64_t kPackedBytes = uint64_t{64} << 20;

// The lowest and highest default-domain opsets the runner accepts.
inline constexpr int64_t kMinOpset = 7;
inline constexpr int64_t kMaxOpset = 17;

// Parses and checks the model held in data[0, size) into *out.
Status Load(const uint8_t* data, size_t size, Model* out);

}  // namespace zar::vision::onnx
