// The project's own test publisher: an Ed25519 key pair made with libsodium, its public
// key in every form an operator may paste (raw base64, PKIX DER, PEM), and signature
// documents ("zar.plugin.signature/v1") over a package's content digest under the
// signing tag publishers use. Written independently of the verifier, so a verifier that
// builds the message differently fails against it. Header-only; links libsodium.
#pragma once

#include <sodium.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/hash.h"
#include "base/ids.h"

namespace zar::testing {

// What publishers sign: this tag, one zero byte, then the 32 digest bytes.
inline constexpr std::string_view kPublisherSigningTag = "zar.plugin.signature.v1";

// The fixed SubjectPublicKeyInfo head of an Ed25519 key.
inline constexpr std::string_view kEd25519DERPrefix{"\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12};

class PluginSigner {
 public:
  // A fresh key pair under key_id.
  explicit PluginSigner(std::string key_id) : key_id_(std::move(key_id)) {
    EXPECT_GE(sodium_init(), 0);
    public_.resize(crypto_sign_PUBLICKEYBYTES);
    secret_.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(bytes(public_), bytes(secret_));
  }

  const std::string& KeyID() const { return key_id_; }
  // The 32 key bytes and their forms.
  const std::string& PublicKey() const { return public_; }
  std::string PublicKeyBase64() const { return base::Base64Encode(public_); }
  std::string PublicKeyDER() const { return std::string(kEd25519DERPrefix) + public_; }
  std::string PublicKeyDERBase64() const { return base::Base64Encode(PublicKeyDER()); }
  std::string PublicKeyPEM() const {
    return "-----BEGIN PUBLIC KEY-----\n" + PublicKeyDERBase64() + "\n-----END PUBLIC KEY-----\n";
  }

  // The 64-byte signature of message.
  std::string Sign(std::string_view message) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(bytes(sig), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(secret_.data()));
    return sig;
  }

  // The signed message for a "sha256:<hex>" content digest.
  static std::string Message(std::string_view content_digest) {
    auto digest = base::HexDecode(content_digest.substr(std::string_view("sha256:").size()));
    EXPECT_TRUE(digest.has_value());
    std::string m(kPublisherSigningTag);
    m.push_back('\0');
    return m + (digest ? *digest : std::string());
  }

  // The signature of a package with content_digest.
  std::string SignDigest(std::string_view content_digest) const { return Sign(Message(content_digest)); }

  // Where the signature file goes in a package.
  std::string FilePath() const { return "META-INF/signatures/" + key_id_ + ".json"; }

  // The signature document for content_digest; signature, when given, replaces the real one.
  std::string Document(std::string_view content_digest, std::string_view signature = {}) const {
    const std::string sig = signature.empty() ? SignDigest(content_digest) : std::string(signature);
    return R"({"schema":"zar.plugin.signature/v1","algorithm":"Ed25519","keyId":")" + key_id_ +
           R"(","contentDigest":")" + std::string(content_digest) + R"(","signature":")" +
           base::Base64Encode(sig) + "\"}";
  }

 private:
  static unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

  std::string key_id_;
  std::string public_;
  std::string secret_;
};

}  // namespace zar::testing
