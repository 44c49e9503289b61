// Ed25519 (no pre-hash, no context) through libsodium, which is opened on first use
// rather than linked, so no command that never signs or checks a signature pays for
// loading it. Keys are raw bytes: a 32-byte public key, and a 64-byte private key that
// is the 32-byte seed followed by the public key. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::base {

// Whether signature is a valid Ed25519 signature of message under the 32-byte public
// key; a signature or key of the wrong length is simply invalid. The error is only for
// a library that cannot be opened.
Result<bool> VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature);

// The 64-byte signature of message under the 64-byte private key. Fails for a key of
// another length or a library that cannot be opened.
Result<std::string> SignEd25519(std::string_view private_key, std::string_view message);

struct Ed25519KeyPair {
  std::string PublicKey;   // 32 bytes
  std::string PrivateKey;  // 64 bytes: seed, then PublicKey
};

// A new key pair whose seed comes from the system's random source (getrandom).
Result<Ed25519KeyPair> NewEd25519KeyPair();

}  // namespace zar::base
