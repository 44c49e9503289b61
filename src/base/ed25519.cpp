#include "base/ed25519.h"

#include <sodium.h>

#include "base/dynlib.h"
#include "base/error.h"
#include "base/ids.h"

namespace zar::base {
namespace ed25519lib {
namespace {

// The library's prototypes carry warn_unused_result, which a template argument cannot
// hold; the bindings below are still checked against the prototypes themselves.
using VerifyFn = int (*)(const unsigned char*, const unsigned char*, unsigned long long, const unsigned char*);
using SignFn = int (*)(unsigned char*, unsigned long long*, const unsigned char*, unsigned long long,
                       const unsigned char*);
using SeedKeypairFn = int (*)(unsigned char*, unsigned char*, const unsigned char*);

struct Functions {
  VerifyFn verify = nullptr;
  SignFn sign = nullptr;
  SeedKeypairFn seed_keypair = nullptr;
};

Result<Functions> load() {
  DynLib lib = ZAR_TRY(DynLib::Open(ZAR_SODIUM_SONAME));
  decltype(&sodium_init) init = nullptr;
  decltype(&crypto_sign_ed25519_verify_detached) verify = nullptr;
  decltype(&crypto_sign_ed25519_detached) sign = nullptr;
  decltype(&crypto_sign_ed25519_seed_keypair) seed_keypair = nullptr;
  ZAR_CHECK(lib.Bind(init, "sodium_init"));
  ZAR_CHECK(lib.Bind(verify, "crypto_sign_ed25519_verify_detached"));
  ZAR_CHECK(lib.Bind(sign, "crypto_sign_ed25519_detached"));
  ZAR_CHECK(lib.Bind(seed_keypair, "crypto_sign_ed25519_seed_keypair"));
  if (init() < 0) return Fail("ed25519: libsodium failed to start");
  return Functions{verify, sign, seed_keypair};
}

const Result<Functions>& functions() {
  static const Result<Functions> fns = load();
  return fns;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace
}  // namespace ed25519lib

Result<bool> VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  const auto& fns = ed25519lib::functions();
  if (!fns) return Fail(fns.error());
  if (public_key.size() != crypto_sign_ed25519_PUBLICKEYBYTES || signature.size() != crypto_sign_ed25519_BYTES) {
    return false;
  }
  using ed25519lib::bytes;
  return fns->verify(bytes(signature), bytes(message), message.size(), bytes(public_key)) == 0;
}

Result<std::string> SignEd25519(std::string_view private_key, std::string_view message) {
  if (private_key.size() != crypto_sign_ed25519_SECRETKEYBYTES) {
    return Fail("ed25519: private key must be 64 bytes");
  }
  const auto& fns = ed25519lib::functions();
  if (!fns) return Fail(fns.error());
  using ed25519lib::bytes;
  std::string sig(crypto_sign_ed25519_BYTES, '\0');
  if (fns->sign(reinterpret_cast<unsigned char*>(sig.data()), nullptr, bytes(message), message.size(),
                bytes(private_key)) != 0) {
    return Fail("ed25519: signing failed");
  }
  return sig;
}

Result<Ed25519KeyPair> NewEd25519KeyPair() {
  const auto& fns = ed25519lib::functions();
  if (!fns) return Fail(fns.error());
  std::string seed = ZAR_TRY(RandomBytes(crypto_sign_ed25519_SEEDBYTES));
  Ed25519KeyPair kp;
  kp.PublicKey.assign(crypto_sign_ed25519_PUBLICKEYBYTES, '\0');
  kp.PrivateKey.assign(crypto_sign_ed25519_SECRETKEYBYTES, '\0');
  if (fns->seed_keypair(reinterpret_cast<unsigned char*>(kp.PublicKey.data()),
                        reinterpret_cast<unsigned char*>(kp.PrivateKey.data()), ed25519lib::bytes(seed)) != 0) {
    return Fail("ed25519: key pair generation failed");
  }
  return kp;
}

}  // namespace zar::base
