// The launch bundle: the one self-checking binary message a browser player receives for
// a prepared launch. A 24-byte prefix ("ZYRBNDL\x01", then header length, payload length
// and the CRC-32 of each, little-endian 32-bit), a compact JSON header, and the payload:
// the source bytes, then each role's bytes in header order. Writing a bundle wipes its
// program bytes. Stateless; a bundle is used by one thread at a time.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "executable/launch.h"

namespace zar::executable {

inline constexpr std::string_view kLaunchBundleMagic{"ZYRBNDL\x01", 8};
inline constexpr std::string_view kLaunchBundleMediaType = "application/vnd.zar.executable-launch-bundle.v1";

// The bundle's bytes; an error only when the header cannot be written as JSON.
Result<std::string> EncodeLaunchBundle(std::string_view provider, std::string_view engine, std::string_view profile,
                                       std::string_view input, std::string_view source_sha256,
                                       std::string_view artifacts_revision, std::string_view entry_id,
                                       std::string_view source, const std::vector<LaunchRoleBytes>& roles);

// Where a bundle goes: the whole bundle in one call, as consecutive pieces (prefix and
// header, the source, each role's bytes) so that the program is sent from where it lies.
using BundleWriter = std::function<zar::Status(std::span<const std::string_view> pieces)>;

// Encodes b, writes it in one call and wipes b's program bytes whether the write worked
// or not; an encoding error writes and wipes nothing.
zar::Status WriteLaunchBundle(const BundleWriter& w, LaunchBundle& b);

// Overwrites the source and every role's bytes with zeros and empties them and the role
// list; the other fields stay.
void ZeroLaunchBundle(LaunchBundle& b);

}  // namespace zar::executable
