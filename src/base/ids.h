// Identifiers and encodings: random bytes and hex from the kernel's CSPRNG
// (getrandom, never a weaker fallback), ULIDs, and base64 in the standard and URL
// alphabets. Thread-safe: NewUlid serializes on one process-wide lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace zar::base {

// n bytes from getrandom(2); fails only when the kernel cannot supply them.
Result<std::string> RandomBytes(size_t n);
// digits lower-case hex digits of randomness (16 and 32 are the usual sizes); digits must be even.
Result<std::string> RandomHex(size_t digits);

// A new ULID: 26 upper-case Crockford base32 characters, a 48-bit millisecond
// timestamp then 80 random bits. Within this process every ULID sorts after the
// previous one: in the same millisecond (or if the clock steps back) the random part
// of the last one is incremented instead of drawn afresh.
Result<std::string> NewUlid();
// The instant (millisecond precision) encoded in a ULID.
Result<Time> UlidTime(std::string_view ulid);
// True for a ULID in the canonical form NewUlid writes (26 characters of
// 0-9 A-Z without I L O U, the first at most '7').
bool IsUlid(std::string_view s);

// Standard alphabet with '=' padding (RFC 4648 section 4), as Go's base64.StdEncoding.
std::string Base64Encode(std::string_view bytes);
// Decoding errors read as Go's: "illegal base64 data at input byte 4". Line breaks (\r, \n) are skipped.
Result<std::string> Base64Decode(std::string_view text);
// URL alphabet ('-', '_') with padding, as Go's base64.URLEncoding.
std::string Base64UrlEncode(std::string_view bytes);
Result<std::string> Base64UrlDecode(std::string_view text);
// URL alphabet without padding, as Go's base64.RawURLEncoding; '=' is refused when decoding.
std::string Base64RawUrlEncode(std::string_view bytes);
Result<std::string> Base64RawUrlDecode(std::string_view text);
// Standard alphabet without padding, as Go's base64.RawStdEncoding.
std::string Base64RawEncode(std::string_view bytes);
Result<std::string> Base64RawDecode(std::string_view text);

}  // namespace zar::base
