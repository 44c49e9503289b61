// Ed25519 (no pre-hash, no context) through libsodium, which is opened on first use
// rather than linked, so no command that never signs or checks a signature pays for
// loading it. Safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace zar::base {

// Whether signature is a valid Ed25519 signature of message under the 32-byte public
// key; a signature or key of the wrong length is simply invalid. The error is only for
// a library that cannot be opened.
Result<bool> VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace zar::base
