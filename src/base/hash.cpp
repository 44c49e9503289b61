#include "base/hash.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/digest_blocks.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace zar::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kContentPrefix = "sha256:";

constexpr uint32_t kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr uint32_t kMd5Init[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// The Merkle-Damgard frame SHA-256 and MD5 share: 64-byte blocks, then 0x80, zeros and
// the message length in bits in the last 8 bytes. Big-endian words for SHA-256,
// little-endian for MD5. Hashing lives here rather than in a crypto library because
// loading one costs every command its relocations at start, and nothing else needs it.
template <size_t Words, bool BigEndian, void (*Compress)(uint32_t*, const unsigned char*, size_t)>
struct BlockDigest {
  uint32_t h[Words];
  uint64_t length = 0;
  unsigned char buf[64];
  size_t fill = 0;

  explicit BlockDigest(const uint32_t (&init)[Words]) { std::memcpy(h, init, sizeof h); }

  void Update(const unsigned char* p, size_t n) {
    if (n == 0) return;
    length += n;
    if (fill > 0) {
      size_t take = std::min(n, 64 - fill);
      std::memcpy(buf + fill, p, take);
      fill += take;
      p += take;
      n -= take;
      if (fill < 64) return;
      Compress(h, buf, 1);
      fill = 0;
    }
    if (n >= 64) {
      Compress(h, p, n / 64);
      p += n / 64 * 64;
      n %= 64;
    }
    if (n > 0) std::memcpy(buf, p, n);
    fill = n;
  }

  std::string Final() {
    const uint64_t bits = length * 8;
    buf[fill++] = 0x80;
    if (fill > 56) {
      std::memset(buf + fill, 0, 64 - fill);
      Compress(h, buf, 1);
      fill = 0;
    }
    std::memset(buf + fill, 0, 56 - fill);
    for (int i = 0; i < 8; ++i) buf[56 + i] = static_cast<unsigned char>(bits >> (BigEndian ? 56 - 8 * i : 8 * i));
    Compress(h, buf, 1);
    std::string out(Words * 4, '\0');
    for (size_t i = 0; i < Words; ++i)
      for (int j = 0; j < 4; ++j)
        out[4 * i + j] = static_cast<char>(h[i] >> (BigEndian ? 24 - 8 * j : 8 * j));
    return out;
  }
};

using Sha256Digest = BlockDigest<8, true, digest::Sha256Blocks>;
using Md5Digest = BlockDigest<4, false, digest::Md5Blocks>;

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's InvalidByteError text: "%#U" of the byte taken as a rune.
Error invalidHexByte(unsigned char c) {
  char code[8];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
  std::string msg = std::string("encoding/hex: invalid byte: ") + code;
  if (IsPrint(c)) {
    msg += " '";
    AppendRune(msg, c);
    msg += '\'';
  }
  return Error(std::move(msg));
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  size_t j = 1;
  for (; j < hex.size(); j += 2) {
    auto p = static_cast<unsigned char>(hex[j - 1]), q = static_cast<unsigned char>(hex[j]);
    int a = hexValue(p), b = hexValue(q);
    if (a < 0) return Fail(invalidHexByte(p));
    if (b < 0) return Fail(invalidHexByte(q));
    out += static_cast<char>((a << 4) | b);
  }
  if (hex.size() % 2 == 1) {
    // Go reports a bad final character before the odd length.
    auto last = static_cast<unsigned char>(hex[j - 1]);
    if (hexValue(last) < 0) return Fail(invalidHexByte(last));
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

std::string Sha256Raw(std::string_view bytes) {
  Sha256Digest d(kSha256Init);
  d.Update(bytesOf(bytes), bytes.size());
  return d.Final();
}
std::string Sha256Hex(std::string_view bytes) { return HexEncode(Sha256Raw(bytes)); }

std::string ContentVersion(std::string_view bytes) {
  std::string out(kContentPrefix);
  out += Sha256Hex(bytes);
  return out;
}

bool IsContentVersion(std::string_view s) {
  if (s.size() != kContentPrefix.size() + 64 || !HasPrefix(s, kContentPrefix)) return false;
  for (char c : s.substr(kContentPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string Md5Hex(std::string_view bytes) {
  Md5Digest d(kMd5Init);
  d.Update(bytesOf(bytes), bytes.size());
  return HexEncode(d.Final());
}

// RFC 2104 with a 64-byte block: a longer key is hashed first.
std::string HmacSha256(std::string_view key, std::string_view msg) {
  unsigned char pad[64] = {};
  if (key.size() > sizeof pad) {
    const std::string short_key = Sha256Raw(key);
    std::memcpy(pad, short_key.data(), short_key.size());
  } else if (!key.empty()) {
    std::memcpy(pad, key.data(), key.size());
  }
  for (unsigned char& c : pad) c ^= 0x36;
  Sha256Digest inner(kSha256Init);
  inner.Update(pad, sizeof pad);
  inner.Update(bytesOf(msg), msg.size());
  const std::string inner_sum = inner.Final();
  for (unsigned char& c : pad) c ^= 0x36 ^ 0x5c;
  Sha256Digest outer(kSha256Init);
  outer.Update(pad, sizeof pad);
  outer.Update(bytesOf(inner_sum), inner_sum.size());
  return outer.Final();
}

std::string HmacSha256Hex(std::string_view key, std::string_view msg) { return HexEncode(HmacSha256(key, msg)); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  // The barrier keeps the compiler from turning the loop into an early-exit comparison.
  __asm__ volatile("" : "+r"(diff));
  return diff == 0;
}

uint32_t Crc32(std::string_view bytes, uint32_t seed) {
  const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
  size_t n = bytes.size();
  // Long inputs (a launch bundle's program) go through the processor's carry-less
  // multiply, several times faster than the table; the tail and short inputs take zlib.
  if (n >= 64 && digest::HasCarrylessMultiply()) {
    const size_t folded = n & ~size_t(15);
    seed = ~digest::Crc32FoldCarryless(~seed, p, folded);
    p += folded;
    n -= folded;
  }
  return static_cast<uint32_t>(crc32_z(seed, p, static_cast<z_size_t>(n)));
}

struct Sha256::State {
  Sha256Digest d{kSha256Init};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view bytes) { state_->d.Update(bytesOf(bytes), bytes.size()); }

std::string Sha256::FinalRaw() {
  std::string out = state_->d.Final();
  state_->d = Sha256Digest(kSha256Init);
  return out;
}

std::string Sha256::FinalHex() { return HexEncode(FinalRaw()); }

struct Md5::State {
  Md5Digest d{kMd5Init};
};

Md5::Md5() : state_(std::make_unique<State>()) {}
Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::Update(std::string_view bytes) { state_->d.Update(bytesOf(bytes), bytes.size()); }

std::string Md5::FinalHex() {
  std::string out = HexEncode(state_->d.Final());
  state_->d = Md5Digest(kMd5Init);
  return out;
}

}  // namespace zar::base
