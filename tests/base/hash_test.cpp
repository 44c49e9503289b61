#include "base/hash.h"

#include <gtest/gtest.h>

#include <random>

#include "base/digest_blocks.h"

namespace zar::base {
namespace {

std::string ToUpperHex(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 32);
  return s;
}

constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Hash, DigestsOfKnownVectors) {
  EXPECT_EQ(Sha256Hex(""), kEmptySha256);
  EXPECT_EQ(Sha256Hex("abc"), kAbcSha256);
  EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(Sha256Raw("abc"), *HexDecode(kAbcSha256));
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // RFC 4231 test case 2, and the empty key and message.
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HmacSha256Hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(HmacSha256("Jefe", "x").size(), 32u);
}

// Lengths around the padding boundary (55/56/64 bytes) and keys longer than a block are
// where a hand-written digest goes wrong.
TEST(Hash, DigestsAcrossBlockBoundaries) {
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Sha256Hex(std::string(55, 'a')), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
  EXPECT_EQ(Sha256Hex(std::string(56, 'a')), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
  EXPECT_EQ(Sha256Hex(std::string(64, 'a')), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
  EXPECT_EQ(Md5Hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
  EXPECT_EQ(Md5Hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  // RFC 4231 test case 6: a 131-byte key.
  EXPECT_EQ(HmacSha256Hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // Streaming in uneven parts gives the one-shot digest.
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>(i * 7);
  Sha256 h;
  for (size_t at = 0, step = 1; at < text.size(); at += step, step = step * 3 % 97 + 1)
    h.Update(std::string_view(text).substr(at, step));
  EXPECT_EQ(h.FinalHex(), Sha256Hex(text));
}

TEST(Hash, ProcessorShaExtensionsMatchPortableCode) {
  if (!digest::HasShaExtensions()) GTEST_SKIP() << "no SHA extensions on this processor";
  std::mt19937 rng(29);
  std::string data(64 * 40, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  for (size_t blocks : {1, 2, 3, 40}) {
    uint32_t a[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint32_t b[8];
    std::copy(std::begin(a), std::end(a), b);
    digest::Sha256BlocksPortable(a, bytes, blocks);
    digest::Sha256BlocksShaExt(b, bytes, blocks);
    EXPECT_TRUE(std::equal(std::begin(a), std::end(a), b)) << blocks << " blocks";
  }
}

TEST(Hash, StreamingMatchesOneShotAndRestarts) {
  Sha256 h;
  EXPECT_EQ(h.FinalHex(), kEmptySha256);
  h.Update("a");
  h.Update("");
  h.Update("bc");
  EXPECT_EQ(h.FinalHex(), kAbcSha256);
  // Finishing starts a fresh digest.
  h.Update("abc");
  EXPECT_EQ(h.FinalRaw(), Sha256Raw("abc"));
  Sha256 moved = std::move(h);
  moved.Update("abc");
  EXPECT_EQ(moved.FinalHex(), kAbcSha256);
}

TEST(Hash, ContentVersions) {
  EXPECT_EQ(ContentVersion("abc"), std::string("sha256:") + kAbcSha256);
  EXPECT_TRUE(IsContentVersion(ContentVersion("")));
  const std::string hex = kAbcSha256;
  for (const std::string& bad : {std::string("sha256:") + hex.substr(1),          // 63 digits
                                 std::string("sha256:") + hex + "0",              // 65 digits
                                 std::string("SHA256:") + hex,                    // prefix case
                                 std::string("sha256:") + ToUpperHex(hex),        // digit case
                                 std::string("sha512:") + hex, hex, std::string()}) {
    EXPECT_FALSE(IsContentVersion(bad)) << bad;
  }
}

TEST(Hash, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret1"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

TEST(Hash, Crc32Ieee) {
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  EXPECT_EQ(Crc32("56789", Crc32("1234")), 0xCBF43926u);
}

// A bitwise CRC-32 straight from the definition, against which the folded road is held
// at every length around its 16- and 64-byte steps, from any seed and split anywhere.
uint32_t crc32Bitwise(std::string_view s, uint32_t seed) {
  uint32_t c = ~seed;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

TEST(Hash, Crc32LongInputsMatchTheDefinition) {
  std::mt19937 rng(7);
  std::string data(70000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {1023u, 1024u, 4096u, 65535u, 70000u}) lengths.push_back(n);
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    std::string_view part(data.data() + n % 7, std::min(n, data.size() - n % 7));
    const uint32_t seed = static_cast<uint32_t>(rng());
    ASSERT_EQ(Crc32(part), crc32Bitwise(part, 0));
    ASSERT_EQ(Crc32(part, seed), crc32Bitwise(part, seed));
    const size_t cut = part.size() / 3;
    ASSERT_EQ(Crc32(part.substr(cut), Crc32(part.substr(0, cut))), crc32Bitwise(part, 0));
  }
}

TEST(Hash, HexRoundTripAndGoErrors) {
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  EXPECT_EQ(HexEncode("\x01\xab\xff"), "01abff");
  EXPECT_EQ(*HexDecode(HexEncode(all)), all);
  EXPECT_EQ(*HexDecode("ABCDEF"), "\xab\xcd\xef");
  EXPECT_EQ(*HexDecode(""), "");
  struct Case {
    std::string in;
    const char* message;
  };
  const Case cases[] = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},  // a bad byte wins over the odd length
      {std::string("0\0", 2), "encoding/hex: invalid byte: U+0000"},
      {"0\xff", "encoding/hex: invalid byte: U+00FF '\xC3\xBF'"},
  };
  for (const auto& c : cases) {
    auto r = HexDecode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace zar::base
