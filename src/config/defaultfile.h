// The config.toml written when a project is created, and the one repair applied
// to files of earlier versions on a later init. DefaultTOMLWith is pure;
// EnsureMaps patches through the configuration lock. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace zar::config {

// The complete default file for a project name and the server settings (host,
// port and both flags are taken; the public origin is never written).
std::string DefaultTOMLWith(std::string_view name, const Server& server);
// Adds the [maps] source key when the file lacks it; a missing file is left missing.
Status EnsureMaps(const std::string& root);

namespace internal {
// Appends the [maps] table, its [[maps.packs]] rows and [maps.live].
void writeMaps(std::string& out, const Maps& m);
// True when the first [table] of text holds a key line for key.
bool hasTableKey(std::string_view text, std::string_view table, std::string_view key);
}  // namespace internal

}  // namespace zar::config
