#include "crdt/frame.h"

#include <cstring>

namespace zar::crdt {

namespace {

// Go's io.ReadFull: EOF when nothing came, "unexpected EOF" when the input ended midway.
Status readFull(wasm::InputStream& r, char* out, size_t n, const wasm::StopFn& stop) {
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out) + got, n - got), stop);
    if (!k) return Fail(k.error());
    if (*k == 0) return Fail(got == 0 ? Error(ErrEof) : Error(wasm::ErrUnexpectedEof));
    got += *k;
  }
  return {};
}

uint32_t le32(const char* p) {
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

std::string lenBytes(uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return s;
}

Status writeAll(wasm::OutputStream& w, std::string_view s, const wasm::StopFn& stop = {}) {
  return w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()), stop);
}

}  // namespace

Result<std::string> EncodeRequest(const request& req) { return json::Encode(req); }

Result<request> DecodeRequest(std::string_view body) {
  request req;
  ZAR_CHECK(json::Decode(body, req));
  return req;
}

Result<std::string> EncodeResponse(const response& resp) { return json::Encode(resp); }

Result<response> DecodeResponse(std::string_view body) {
  response resp;
  ZAR_CHECK(json::Decode(body, resp));
  return resp;
}

std::string Frame(std::string_view body) {
  std::string out(kFrameMagic);
  out += lenBytes(static_cast<uint32_t>(body.size()));
  out.append(body);
  return out;
}

Status writeRequest(wasm::OutputStream& w, const request& req, const wasm::StopFn& stop) {
  auto body = EncodeRequest(req);
  if (!body) return Fail(body.error());
  size_t n = body->size();
  if (n == 0 || n > kMaxFrameBody) return Fail(Errorf("crdt: bad request length %d", n));
  ZAR_CHECK(writeAll(w, kFrameMagic, stop));
  ZAR_CHECK(writeAll(w, lenBytes(static_cast<uint32_t>(n)), stop));
  return writeAll(w, *body, stop);
}

Result<response> readResponse(wasm::InputStream& r, const wasm::StopFn& stop) {
  char magic[8];
  if (auto s = readFull(r, magic, 8, stop); !s) return Fail(Errorf("crdt: read magic: %w", s.error()));
  if (std::memcmp(magic, kFrameMagic.data(), 8) != 0) return Fail("crdt: bad response magic");
  char len[4];
  ZAR_CHECK(readFull(r, len, 4, stop));
  uint32_t n = le32(len);
  if (n == 0 || n > kMaxFrameBody) return Fail(Errorf("crdt: bad response length %d", n));
  std::string body(n, '\0');
  ZAR_CHECK(readFull(r, body.data(), n, stop));
  auto resp = DecodeResponse(body);
  if (!resp) return Fail(Errorf("crdt: response json: %w", resp.error()));
  return resp;
}

Result<std::optional<request>> ReadRequestFrame(wasm::InputStream& r) {
  char magic[8];
  if (auto s = readFull(r, magic, 8, {}); !s) {
    if (s.error().Is(ErrEof)) return std::optional<request>{};
    return Fail(s.error());
  }
  if (std::memcmp(magic, kFrameMagic.data(), 8) != 0) return Fail("crdt: bad request magic");
  char len[4];
  ZAR_CHECK(readFull(r, len, 4, {}));
  uint32_t n = le32(len);
  if (n == 0 || n > kMaxFrameBody) return Fail(Errorf("crdt: bad request length %d", n));
  std::string body(n, '\0');
  ZAR_CHECK(readFull(r, body.data(), n, {}));
  auto req = DecodeRequest(body);
  if (!req) return Fail(req.error());
  return std::optional<request>(std::move(*req));
}

Status WriteResponseFrame(wasm::OutputStream& w, const response& resp) {
  auto body = EncodeResponse(resp);
  if (!body) return Fail(body.error());
  if (body->size() > kMaxFrameBody) {
    response small;
    small.error = "response too large";
    body = EncodeResponse(small);
  }
  return writeAll(w, Frame(*body));
}

}  // namespace zar::crdt
