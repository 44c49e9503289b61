// The unsigned LEB128 varints of the change encoding and of the saved forms, and the
// bounds-checked reader over them, shared by the document and its saved log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zar::crdt::doc {

inline void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

inline size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline void putBytes(std::string& out, std::string_view s) {
  putVarint(out, s.size());
  out.append(s);
}

// Reads varints and byte runs; a read past the end clears ok and answers zero or empty.
// Strict, it also refuses an overlong varint, whose bytes could not be written again
// exactly.
struct VarintReader {
  const char* p;
  const char* e;
  bool strict = false;
  bool ok = true;
  explicit VarintReader(std::string_view s, bool strict_varints = false)
      : p(s.data()), e(s.data() + s.size()), strict(strict_varints) {}
  uint64_t varint() {
    const char* from = p;
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p == e) break;
      auto b = static_cast<uint8_t>(*p++);
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) {
        if (strict && static_cast<size_t>(p - from) != varintSize(v)) ok = false;
        return v;
      }
    }
    ok = false;
    return 0;
  }
  std::string_view take(uint64_t n) {
    if (!ok || static_cast<uint64_t>(e - p) < n) {
      ok = false;
      return {};
    }
    std::string_view s(p, n);
    p += n;
    return s;
  }
  std::string_view bytes() { return take(varint()); }
  uint8_t byte() {
    if (p == e) {
      ok = false;
      return 0;
    }
    return static_cast<uint8_t>(*p++);
  }
  bool done() const { return p == e; }
};

}  // namespace zar::crdt::doc
