// Recognition of managed link files by their "ZAR-LINK/<version>" head. The content
// reader and the scanner call it; reading and writing the link format itself belongs
// to the document layer. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::files {

// How many bytes of a file the probe reads at most.
inline constexpr size_t kLinkProbeHead = 8192;

// The answer of LinkProbe: is_link when the bytes carry the magic; version above 0
// only when the text up to the first newline is a positive integer.
struct LinkProbeResult {
  int64_t version = 0;
  bool is_link = false;
};

// Tests bytes for the managed-link magic "ZAR-LINK/" and reads its version.
LinkProbeResult LinkProbe(std::string_view bytes);
// The first 8192 bytes of the file at path (all of a shorter file).
Result<std::string> readLinkProbeHead(const std::string& path);
// True when the file at path begins with the managed-link magic; false on any failure.
bool ProbeManagedLinkFile(const std::string& path);

}  // namespace zar::files
