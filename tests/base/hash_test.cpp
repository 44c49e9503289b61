#include "base/hash.h"

#include <gtest/gtest.h>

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
