// Digests, MACs, checksums and hex: SHA-256 (one-shot and streaming), the
// "sha256:<hex>" content versions, MD5, HMAC-SHA-256, CRC-32 (IEEE) and a
// constant-time comparison. Free functions are pure; a Sha256 object belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::base {

// Lower-case hex of the SHA-256 of bytes (64 characters).
std::string Sha256Hex(std::string_view bytes);
// The 32 raw digest bytes.
std::string Sha256Raw(std::string_view bytes);
// "sha256:" followed by Sha256Hex(bytes).
std::string ContentVersion(std::string_view bytes);
// True for exactly "sha256:" and 64 lower-case hex digits.
bool IsContentVersion(std::string_view s);
// Lower-case hex of the MD5 of bytes (32 characters); for checksums peers require, not for security.
std::string Md5Hex(std::string_view bytes);
// HMAC-SHA-256 of msg under key: 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view msg);
// The same as lower-case hex.
std::string HmacSha256Hex(std::string_view key, std::string_view msg);
// Equality whose time does not depend on where the contents differ (secrets, MACs).
// Different lengths give false at once: the length is not treated as secret.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// CRC-32 (IEEE, as zlib and Go's crc32.ChecksumIEEE); seed is the CRC of the bytes before,
// so Crc32(b, Crc32(a)) == Crc32(a + b).
uint32_t Crc32(std::string_view bytes, uint32_t seed = 0);

// Lower-case hex of bytes.
std::string HexEncode(std::string_view bytes);
// Bytes from hex (either case); errors as Go's encoding/hex
// ("encoding/hex: invalid byte: U+0067 'g'", "encoding/hex: odd length hex string").
Result<std::string> HexDecode(std::string_view hex);

// Streaming SHA-256 for input that arrives in parts. Move-only.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds bytes to the digest.
  void Update(std::string_view bytes);
  // The 32 raw digest bytes; the object starts over afterwards.
  std::string FinalRaw();
  // The digest as lower-case hex; the object starts over afterwards.
  std::string FinalHex();

 private:
  struct State;
  // Null only in a moved-from object, which may only be assigned to or destroyed.
  std::unique_ptr<State> state_;
};

// Streaming MD5 for checksums peers require over input of any size. Move-only.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  // Adds bytes to the digest.
  void Update(std::string_view bytes);
  // The digest as lower-case hex; the object starts over afterwards.
  std::string FinalHex();

 private:
  struct State;
  // Null only in a moved-from object, which may only be assigned to or destroyed.
  std::unique_ptr<State> state_;
};

}  // namespace zar::base
