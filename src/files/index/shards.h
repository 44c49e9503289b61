// Where a sharded volume keeps its own index file, and the tests that keep a site
// compile's staging folders and outputs out of indexing and out of its own inputs.
// Stateless; UnderCompileOut reads the disk on every call. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::files {

// The compile stamp whose presence marks a folder as a site compile output.
inline constexpr std::string_view kCompileStamp = ".zar-compile.json";

// <project>/.zevarizov/volumes/<key>/index.sqlite for a key matching
// ^[a-z0-9][a-z0-9-]{0,31}$ once trimmed; nothing is created.
Result<std::string> VolumeShardPath(std::string_view project, std::string_view key);
// True when a segment of path is a compile staging or backup folder.
bool IsCompileTemp(std::string_view path);
// True when the home path rel lies in a folder (or below one) holding the compile stamp.
bool UnderCompileOut(std::string_view project, std::string_view rel);

}  // namespace zar::files
