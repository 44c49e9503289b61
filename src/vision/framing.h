// The bytes between the vision engine and a model runner: the requests ZYRVIN01 (one
// tensor for one model) and ZYRVIN02 (a model, an output name and 1 to 8 named inputs),
// and the reply ZYRVOUT1 (a list of float32 values). Every integer and element is
// little-endian; requests and replies follow each other with nothing between them.
// Requests are encoded straight onto the stream, so no copy of a whole request is made.
// Pure functions of their arguments and the stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wasm/streams.h"

namespace zar::vision {

inline constexpr std::string_view kRequestMagic = "ZYRVIN01";
inline constexpr std::string_view kNamedRequestMagic = "ZYRVIN02";
inline constexpr std::string_view kResponseMagic = "ZYRVOUT1";
// Elements of one tensor, and values of one reply.
inline constexpr int64_t kMaxElements = int64_t{1} << 23;
inline constexpr size_t kMaxRank = 8;
inline constexpr size_t kMaxInputs = 8;
inline constexpr size_t kMaxNameBytes = 64;

// The reply ended before its first byte.
inline const Sentinel ErrEof{"EOF"};

// One named model input of float32 or int64 elements, in row-major order.
struct Tensor {
  // ZYRVIN01: the model file inside the runner's /models; ZYRVIN02: the input it feeds.
  std::string Name;
  std::vector<int64_t> Shape;
  std::vector<float> F32;
  std::vector<int64_t> I64;
  bool IsInt64 = false;

  // The element count: the product of the dimensions, after checking rank and size.
  Result<int64_t> elems() const;
};

// 1 to 64 bytes of letters and decimal digits of any script, '-', '.' and '_', never "..".
bool validModelName(std::string_view name);

// One ZYRVIN01 request; every check comes before the first byte is written.
Status writeRequest(wasm::OutputStream& w, const Tensor& t, const wasm::StopFn& stop = {});
// One ZYRVIN02 request. The model name, the output name (empty: the runner's choice)
// and the input count are checked first; each input is checked just before it is
// written, so a bad later input leaves a partial request behind.
Status writeRequestNamed(wasm::OutputStream& w, std::string_view model, std::string_view output,
                         std::span<const Tensor> inputs, const wasm::StopFn& stop = {});
// A u16 byte length, then the bytes.
Status writeU16String(wasm::OutputStream& w, std::string_view s, const wasm::StopFn& stop = {});
// The part of an input block after its name: type, reserved byte, rank, dimensions, elements.
Status writeTensorBody(wasm::OutputStream& w, const Tensor& t, const wasm::StopFn& stop = {});
// One ZYRVOUT1 reply.
Result<std::vector<float>> readResponse(wasm::InputStream& r, const wasm::StopFn& stop = {});

// A request as a runner reads it. ZYRVIN01 gives Model and one input whose Name is
// empty (the runner picks the model input); ZYRVIN02 gives all three.
struct Request {
  std::string Model;
  std::string Output;  // empty: the runner's choice
  std::vector<Tensor> Inputs;
};
// The next request of either form, each field checked against the bounds as it is
// read; none when the stream ends before its first byte.
Result<std::optional<Request>> readRequest(wasm::InputStream& r, const wasm::StopFn& stop = {});
// One ZYRVOUT1 reply of 1 to kMaxElements values.
Status writeResponse(wasm::OutputStream& w, std::span<const float> values, const wasm::StopFn& stop = {});

}  // namespace zar::vision
