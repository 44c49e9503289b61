// Spools: the file that hands a program and its extra role files to a worker for a
// poster draw job. "ZYRSPOL1", a header length (unsigned 32-bit little-endian, 1 byte
// to 1 MiB), the JSON SpoolManifest, the source bytes, then each role's bytes in header
// order, and nothing after. No checksum fields: the SHA-256 texts of the header are
// checked against the bytes, and every size against what the job announced before any
// of those bytes is read, so a spool never makes its reader hold more than the job
// said. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zar::executable {

inline constexpr std::string_view kSpoolMagic = "ZYRSPOL1";
inline constexpr uint32_t kSpoolHeaderMaxBytes = 1 << 20;

// A spool that breaks its own format, and one that is not the spool the job announced.
inline const Sentinel ErrSpoolMalformed{"executable spool malformed"};
inline const Sentinel ErrSpoolMismatch{"executable spool mismatch"};

// One extra file of a spool (wire type).
struct SpoolRole {
  std::string Role;
  int64_t Size = 0;
  std::string SHA256;  // lower-case hex
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("role", &SpoolRole::Role), json::Field("size", &SpoolRole::Size),
                        json::Field("sha256", &SpoolRole::SHA256));
  }
};

// The spool's header. Unknown members are ignored, names match in any case.
struct SpoolManifest {
  std::string SourceSHA256;
  int64_t SourceSize = 0;
  std::vector<SpoolRole> Roles;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("sourceSha256", &SpoolManifest::SourceSHA256),
                        json::Field("sourceSize", &SpoolManifest::SourceSize),
                        json::Field("roles", &SpoolManifest::Roles, json::OmitEmpty));
  }
};

// What a spool held.
struct SpoolContents {
  std::string Source;
  std::vector<std::string> Roles;  // in role order
};

// The spool at path, read and checked against the job's expected source and roles.
// Its failures are plain errors wrapping ErrSpoolMalformed or ErrSpoolMismatch; an
// opening error is returned as it is.
Result<SpoolContents> ReadSpool(const std::string& path, std::string_view source_sha256, int64_t source_size,
                                const std::vector<SpoolRole>& roles);
// The header's source and roles against the expected ones, exactly: "source header",
// "roles" (their number), then "role <name>" naming the first expected role that differs.
zar::Status matchSpoolManifest(std::string_view source_sha256, int64_t source_size,
                               const std::vector<SpoolRole>& roles, std::string_view want_sha256,
                               int64_t want_size, const std::vector<SpoolRole>& want_roles);
// Removes the spool; an empty path does nothing.
zar::Status RemoveSpool(const std::string& path);

}  // namespace zar::executable
