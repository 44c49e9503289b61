#include "base/ed25519.h"

#include <sodium.h>

#include "base/dynlib.h"
#include "base/error.h"

namespace zar::base {
namespace ed25519lib {
namespace {

// The library's prototype carries warn_unused_result, which a template argument cannot
// hold; the binding below is still checked against the prototype itself.
using VerifyFn = int (*)(const unsigned char*, const unsigned char*, unsigned long long, const unsigned char*);

Result<VerifyFn> loadVerify() {
  DynLib lib = ZAR_TRY(DynLib::Open(ZAR_SODIUM_SONAME));
  decltype(&sodium_init) init = nullptr;
  decltype(&crypto_sign_ed25519_verify_detached) verify = nullptr;
  ZAR_CHECK(lib.Bind(init, "sodium_init"));
  ZAR_CHECK(lib.Bind(verify, "crypto_sign_ed25519_verify_detached"));
  if (init() < 0) return Fail("ed25519: libsodium failed to start");
  return VerifyFn{verify};
}

}  // namespace
}  // namespace ed25519lib

Result<bool> VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  static const Result<ed25519lib::VerifyFn> verify = ed25519lib::loadVerify();
  if (!verify) return Fail(verify.error());
  if (public_key.size() != crypto_sign_ed25519_PUBLICKEYBYTES || signature.size() != crypto_sign_ed25519_BYTES) {
    return false;
  }
  return (*verify)(reinterpret_cast<const unsigned char*>(signature.data()),
                   reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                   reinterpret_cast<const unsigned char*>(public_key.data())) == 0;
}

}  // namespace zar::base
