#include "plugincontract/bridge/iframe.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hash.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace zar::plugincontract::bridge {
namespace {

// SHA-256 of the empty text, and its padded standard base64.
constexpr std::string_view kEmptyHex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kEmptyBase64 = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

TEST(FrozenIframeCSP, OneLineOfFifteenDirectives) {
  auto policy = FrozenIframeCSP(kEmptyHex);
  ASSERT_TRUE(policy) << policy.error().Message();
  EXPECT_EQ(*policy,
            "default-src 'none'; script-src 'sha256-" + std::string(kEmptyBase64) +
                "' blob: 'wasm-unsafe-eval'; style-src blob: 'self'; img-src blob:; media-src blob:; font-src blob:; "
                "connect-src 'none'; worker-src 'none'; child-src 'none'; frame-src 'none'; object-src 'none'; "
                "base-uri 'none'; form-action 'none'; navigate-to 'none'; frame-ancestors 'self';");
  EXPECT_EQ(policy->find('\n'), std::string::npos);
  EXPECT_EQ(base::Split(*policy, "; ").size(), 15u);

  // A hash whose base64 needs the '+' and '/' of the standard alphabet and its padding.
  auto b64 = BootstrapSHA256Base64(std::string(64, 'f'));
  ASSERT_TRUE(b64);
  EXPECT_EQ(*b64, "//////////////////////////////////////////8=");
}

TEST(FrozenIframeCSP, RefusesWhatIsNoSHA256Digest) {
  struct Case {
    std::string hex, error;
  } cases[] = {
      {std::string(kEmptyHex.substr(0, 62)), "bootstrap digest must be 32 bytes"},
      {std::string(kEmptyHex) + "00", "bootstrap digest must be 32 bytes"},
      {"", "bootstrap digest must be 32 bytes"},
      {std::string(63, 'a') + "g", "decode bootstrap hex: encoding/hex: invalid byte: U+0067 'g'"},
      {std::string(63, 'a'), "decode bootstrap hex: encoding/hex: odd length hex string"},
  };
  for (const Case& c : cases) {
    auto policy = FrozenIframeCSP(c.hex);
    ASSERT_FALSE(policy) << c.hex;
    EXPECT_EQ(policy.error().Message(), c.error) << c.hex;
  }
}

TEST(IframeFiles, EmbeddedAndNamedAsTheyAreReported) {
  struct Case {
    Result<std::string_view> bytes;
    std::string_view identity;
  } cases[] = {
      {BootstrapBytes(""), kBootstrapIdentity},
      {OccupancyThemeBytes(""), kOccupancyThemeIdentity},
      {BrowserChromeCSSBytes("/nonexistent/checkout"), kPluginChromeIdentity},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.bytes) << c.identity;
    EXPECT_NE(c.bytes->find(c.identity), std::string_view::npos) << c.identity;
  }
  auto bootstrap = BootstrapBytes("");
  ASSERT_TRUE(bootstrap);
  // The page carries the bootstrap inline, so it must not end its own script element.
  EXPECT_EQ(base::ToLowerString(*bootstrap).find("</script"), std::string::npos);

  auto hex = BootstrapSHA256Hex("");
  ASSERT_TRUE(hex);
  EXPECT_EQ(*hex, base::Sha256Hex(*bootstrap));
  auto policy = FrozenIframeCSP(*hex);
  ASSERT_TRUE(policy);
  EXPECT_NE(policy->find("'sha256-" + *BootstrapSHA256Base64(*hex) + "'"), std::string::npos);
}

}  // namespace
}  // namespace zar::plugincontract::bridge
