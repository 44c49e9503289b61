#include "base/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>

#include "base/strings.h"
#include "base/utf8.h"

namespace zar::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kContentPrefix = "sha256:";

// With the digests fetched once, OpenSSL can fail here only when memory runs out,
// which the rest of the program does not survive either.
[[noreturn]] void opensslFailed(const char* what) {
  std::fprintf(stderr, "zar: OpenSSL %s failed\n", what);
  std::abort();
}

// Explicit fetches skip the provider look-up that EVP_sha256() repeats on every use.
// Fetched once and kept for the life of the process.
const EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) opensslFailed("digest fetch");
  return md;
}

const EVP_MD* sha256Md() {
  static const EVP_MD* md = fetched("SHA256");
  return md;
}

const EVP_MD* md5Md() {
  static const EVP_MD* md = fetched("MD5");
  return md;
}

std::string digest(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr) != 1) opensslFailed("digest");
  return std::string(reinterpret_cast<const char*>(out), n);
}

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

std::string Sha256Raw(std::string_view bytes) { return digest(sha256Md(), bytes); }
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

std::string Md5Hex(std::string_view bytes) { return HexEncode(digest(md5Md(), bytes)); }

std::string HmacSha256(std::string_view key, std::string_view msg) {
  static const unsigned char kEmpty[1] = {0};
  const void* key_data = key.empty() ? kEmpty : static_cast<const void*>(key.data());
  const unsigned char* msg_data = msg.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(msg.data());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(sha256Md(), key_data, static_cast<int>(key.size()), msg_data, msg.size(), out, &n))
    opensslFailed("HMAC");
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string HmacSha256Hex(std::string_view key, std::string_view msg) { return HexEncode(HmacSha256(key, msg)); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

uint32_t Crc32(std::string_view bytes, uint32_t seed) {
  return static_cast<uint32_t>(
      crc32_z(seed, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  State() {
    ctx = EVP_MD_CTX_new();
    if (!ctx) opensslFailed("digest context");
    Reset();
  }
  ~State() { EVP_MD_CTX_free(ctx); }
  void Reset() {
    if (EVP_DigestInit_ex(ctx, sha256Md(), nullptr) != 1) opensslFailed("digest init");
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) opensslFailed("digest update");
}

std::string Sha256::FinalRaw() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out, &n) != 1) opensslFailed("digest final");
  state_->Reset();
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string Sha256::FinalHex() { return HexEncode(FinalRaw()); }

}  // namespace zar::base
