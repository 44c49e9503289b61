#include "vision/framing.h"

#include <bit>
#include <cstring>
#include <limits>

#include "base/unicode.h"
#include "base/utf8.h"

namespace zar::vision {

// Elements go onto the stream as they lie in memory.
static_assert(std::endian::native == std::endian::little);

namespace {

Status put(wasm::OutputStream& w, std::string_view bytes, const wasm::StopFn& stop) {
  return w.Write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), stop);
}

void le16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>(v >> 8);
}

void le32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The element list that the type says is written must hold exactly n elements.
Status checkLength(const Tensor& t, int64_t n) {
  if (t.IsInt64 && static_cast<int64_t>(t.I64.size()) != n)
    return Fail(Errorf("vision: i64 length %d != %d", t.I64.size(), n));
  if (!t.IsInt64 && static_cast<int64_t>(t.F32.size()) != n)
    return Fail(Errorf("vision: f32 length %d != %d", t.F32.size(), n));
  return {};
}

// The rank, the dimensions and the elements (the caller has checked them).
Status writeShapeAndElements(wasm::OutputStream& w, const Tensor& t, const wasm::StopFn& stop) {
  char dims[4 + 4 * kMaxRank];
  le32(dims, static_cast<uint32_t>(t.Shape.size()));
  for (size_t i = 0; i < t.Shape.size(); ++i) le32(dims + 4 + 4 * i, static_cast<uint32_t>(t.Shape[i]));
  ZAR_CHECK(put(w, std::string_view(dims, 4 + 4 * t.Shape.size()), stop));
  if (t.IsInt64) {
    return w.Write(std::span(reinterpret_cast<const uint8_t*>(t.I64.data()), t.I64.size() * 8), stop);
  }
  return w.Write(std::span(reinterpret_cast<const uint8_t*>(t.F32.data()), t.F32.size() * 4), stop);
}

// Reads exactly out.size() bytes: EOF when the stream ends before the first, "unexpected
// EOF" when it ends inside them.
Status readFull(wasm::InputStream& r, std::span<uint8_t> out, const wasm::StopFn& stop) {
  size_t got = 0;
  while (got < out.size()) {
    size_t n = ZAR_TRY(r.Read(out.subspan(got), stop));
    if (n == 0) return Fail(got == 0 ? Error(ErrEof) : Error(wasm::ErrUnexpectedEof));
    got += n;
  }
  return {};
}

uint32_t u32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

Result<std::string> readU16String(wasm::InputStream& r, const wasm::StopFn& stop) {
  uint8_t len[2];
  ZAR_CHECK(readFull(r, len, stop));
  size_t n = size_t{len[0]} | (size_t{len[1]} << 8);
  // No valid name is longer; a longer length is refused before anything is allocated.
  if (n > kMaxNameBytes) return Fail(Errorf("vision: name of %d bytes", n));
  std::string s(n, '\0');
  ZAR_CHECK(readFull(r, std::span(reinterpret_cast<uint8_t*>(s.data()), n), stop));
  return s;
}

// The type code, reserved byte, rank, dimensions and elements of one tensor.
Status readTensorBody(wasm::InputStream& r, const wasm::StopFn& stop, uint8_t type, Tensor* t) {
  if (type > 1) return Fail(Errorf("vision: bad element type %d", type));
  t->IsInt64 = type == 1;
  uint8_t rank[4];
  ZAR_CHECK(readFull(r, rank, stop));
  uint32_t rk = u32(rank);
  if (rk == 0 || rk > kMaxRank) return Fail(Errorf("vision: bad rank %d", rk));
  uint8_t dims[4 * kMaxRank];
  ZAR_CHECK(readFull(r, std::span(dims, 4 * size_t{rk}), stop));
  for (uint32_t i = 0; i < rk; ++i) t->Shape.push_back(u32(dims + 4 * i));
  int64_t n = ZAR_TRY(t->elems());
  auto* out = t->IsInt64 ? reinterpret_cast<uint8_t*>((t->I64.resize(static_cast<size_t>(n)), t->I64.data()))
                         : reinterpret_cast<uint8_t*>((t->F32.resize(static_cast<size_t>(n)), t->F32.data()));
  return readFull(r, std::span(out, static_cast<size_t>(n) * (t->IsInt64 ? 8 : 4)), stop);
}

}  // namespace

Result<int64_t> Tensor::elems() const {
  if (Shape.empty() || Shape.size() > kMaxRank) return Fail(Errorf("vision: bad rank %d", Shape.size()));
  int64_t product = 1;
  for (int64_t d : Shape) {
    if (d < 1) return Fail("vision: zero dimension");
    if (product > std::numeric_limits<int64_t>::max() / d) return Fail("vision: tensor too large");
    product *= d;
  }
  if (product > kMaxElements) return Fail("vision: tensor too large");
  return product;
}

bool validModelName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (size_t i = 0; i < name.size();) {
    base::Rune r = base::DecodeRune(name.substr(i));
    i += r.width;
    if (r.cp == U'-' || r.cp == U'.' || r.cp == U'_') continue;
    // An invalid byte decodes as U+FFFD, which is neither.
    if (!base::IsLetter(r.cp) && !base::IsDigit(r.cp)) return false;
  }
  return true;
}

Status writeU16String(wasm::OutputStream& w, std::string_view s, const wasm::StopFn& stop) {
  char len[2];
  le16(len, static_cast<uint16_t>(s.size()));
  ZAR_CHECK(put(w, std::string_view(len, 2), stop));
  if (s.empty()) return {};
  return put(w, s, stop);
}

Status writeTensorBody(wasm::OutputStream& w, const Tensor& t, const wasm::StopFn& stop) {
  int64_t n = ZAR_TRY(t.elems());
  ZAR_CHECK(checkLength(t, n));
  const char head[2] = {static_cast<char>(t.IsInt64 ? 1 : 0), 0};
  ZAR_CHECK(put(w, std::string_view(head, 2), stop));
  return writeShapeAndElements(w, t, stop);
}

Status writeRequest(wasm::OutputStream& w, const Tensor& t, const wasm::StopFn& stop) {
  if (!validModelName(t.Name)) return Fail(Errorf("vision: bad model name %q", t.Name));
  int64_t n = ZAR_TRY(t.elems());
  ZAR_CHECK(checkLength(t, n));
  char head[12];
  std::memcpy(head, kRequestMagic.data(), 8);
  head[8] = static_cast<char>(t.IsInt64 ? 1 : 0);
  head[9] = 0;
  le16(head + 10, static_cast<uint16_t>(t.Name.size()));
  ZAR_CHECK(put(w, std::string_view(head, 12), stop));
  ZAR_CHECK(put(w, t.Name, stop));
  return writeShapeAndElements(w, t, stop);
}

Status writeRequestNamed(wasm::OutputStream& w, std::string_view model, std::string_view output,
                         std::span<const Tensor> inputs, const wasm::StopFn& stop) {
  if (!validModelName(model)) return Fail(Errorf("vision: bad model name %q", model));
  if (!output.empty() && !validModelName(output)) return Fail(Errorf("vision: bad output name %q", output));
  if (inputs.empty() || inputs.size() > kMaxInputs) return Fail(Errorf("vision: bad input count %d", inputs.size()));
  ZAR_CHECK(put(w, kNamedRequestMagic, stop));
  ZAR_CHECK(writeU16String(w, model, stop));
  ZAR_CHECK(writeU16String(w, output, stop));
  const char count = static_cast<char>(inputs.size());
  ZAR_CHECK(put(w, std::string_view(&count, 1), stop));
  for (const Tensor& t : inputs) {
    if (t.Name.empty() || !validModelName(t.Name)) return Fail(Errorf("vision: bad input name %q", t.Name));
    ZAR_CHECK(writeU16String(w, t.Name, stop));
    ZAR_CHECK(writeTensorBody(w, t, stop));
  }
  return {};
}

Result<std::vector<float>> readResponse(wasm::InputStream& r, const wasm::StopFn& stop) {
  uint8_t magic[8];
  if (Status st = readFull(r, magic, stop); !st) return Fail(Errorf("vision: read response: %w", st.error()));
  if (std::memcmp(magic, kResponseMagic.data(), 8) != 0) return Fail("vision: bad response magic");
  uint8_t count[4];
  ZAR_CHECK(readFull(r, count, stop));
  uint32_t c = uint32_t{count[0]} | (uint32_t{count[1]} << 8) | (uint32_t{count[2]} << 16) | (uint32_t{count[3]} << 24);
  if (c == 0 || c > kMaxElements) return Fail(Errorf("vision: bad output length %d", c));
  std::vector<float> values(c);
  ZAR_CHECK(readFull(r, std::span(reinterpret_cast<uint8_t*>(values.data()), size_t{c} * 4), stop));
  return values;
}

Result<std::optional<Request>> readRequest(wasm::InputStream& r, const wasm::StopFn& stop) {
  uint8_t magic[8];
  if (Status st = readFull(r, magic, stop); !st) {
    if (st.error().Is(ErrEof)) return std::optional<Request>();
    return Fail(st.error());
  }
  std::string_view m(reinterpret_cast<const char*>(magic), 8);
  Request req;
  if (m == kRequestMagic) {
    uint8_t head[4];
    ZAR_CHECK(readFull(r, head, stop));
    size_t n = size_t{head[2]} | (size_t{head[3]} << 8);
    if (n > kMaxNameBytes) return Fail(Errorf("vision: name of %d bytes", n));
    req.Model.resize(n);
    ZAR_CHECK(readFull(r, std::span(reinterpret_cast<uint8_t*>(req.Model.data()), n), stop));
    if (!validModelName(req.Model)) return Fail(Errorf("vision: bad model name %q", req.Model));
    Tensor t;
    ZAR_CHECK(readTensorBody(r, stop, head[0], &t));
    req.Inputs.push_back(std::move(t));
    return std::optional<Request>(std::move(req));
  }
  if (m != kNamedRequestMagic) return Fail("vision: bad request magic");
  req.Model = ZAR_TRY(readU16String(r, stop));
  if (!validModelName(req.Model)) return Fail(Errorf("vision: bad model name %q", req.Model));
  req.Output = ZAR_TRY(readU16String(r, stop));
  if (!req.Output.empty() && !validModelName(req.Output)) return Fail(Errorf("vision: bad output name %q", req.Output));
  uint8_t count = 0;
  ZAR_CHECK(readFull(r, std::span(&count, 1), stop));
  if (count == 0 || count > kMaxInputs) return Fail(Errorf("vision: bad input count %d", count));
  for (uint8_t i = 0; i < count; ++i) {
    Tensor t;
    t.Name = ZAR_TRY(readU16String(r, stop));
    if (!validModelName(t.Name)) return Fail(Errorf("vision: bad input name %q", t.Name));
    uint8_t head[2];
    ZAR_CHECK(readFull(r, head, stop));
    ZAR_CHECK(readTensorBody(r, stop, head[0], &t));
    req.Inputs.push_back(std::move(t));
  }
  return std::optional<Request>(std::move(req));
}

Status writeResponse(wasm::OutputStream& w, std::span<const float> values, const wasm::StopFn& stop) {
  if (values.empty() || values.size() > static_cast<size_t>(kMaxElements)) {
    return Fail(Errorf("vision: bad output length %d", values.size()));
  }
  char head[12];
  std::memcpy(head, kResponseMagic.data(), 8);
  le32(head + 8, static_cast<uint32_t>(values.size()));
  ZAR_CHECK(put(w, std::string_view(head, 12), stop));
  return w.Write(std::span(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4), stop);
}

}  // namespace zar::vision
