#include "base/ed25519.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hash.h"

namespace zar::base {
namespace {

std::string unhex(std::string_view h) {
  auto b = HexDecode(h);
  EXPECT_TRUE(b.has_value());
  return b ? *b : std::string();
}

TEST(Ed25519, SignsTheKnownVector) {
  // The first test vector of RFC 8032: the empty message.
  const std::string seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string pub = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = SignEd25519(seed + pub, "");
  ASSERT_TRUE(sig.has_value()) << sig.error().Message();
  EXPECT_EQ(
      HexEncode(*sig),
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595"
      "bbe24655141438e7a100b");
  auto ok = VerifyEd25519(pub, "", *sig);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
}

TEST(Ed25519, NewKeyPairsSignWhatTheirPublicKeyVerifies) {
  auto a = NewEd25519KeyPair();
  auto b = NewEd25519KeyPair();
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_EQ(a->PublicKey.size(), 32u);
  ASSERT_EQ(a->PrivateKey.size(), 64u);
  EXPECT_EQ(a->PrivateKey.substr(32), a->PublicKey);
  EXPECT_NE(a->PublicKey, b->PublicKey);

  auto sig = SignEd25519(a->PrivateKey, "message");
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(VerifyEd25519(a->PublicKey, "message", *sig).value_or(false));
  EXPECT_FALSE(VerifyEd25519(a->PublicKey, "messagE", *sig).value_or(true));
  EXPECT_FALSE(VerifyEd25519(b->PublicKey, "message", *sig).value_or(true));

  EXPECT_FALSE(SignEd25519(a->PrivateKey.substr(0, 32), "message").has_value());
}

}  // namespace
}  // namespace zar::base
