// The record of the index's `executable_inspect` side table: one cached inspection of a
// packaged program by a plugin contribution. The store methods are on Store (store.h).
// Plain value; thread-safe to copy.
#pragma once

#include <cstdint>
#include <string>

#include "base/timefmt.h"

namespace zar::files {

// One row; key (PluginID, ContentDigest, ContributionID, FilePath).
struct ExecutableInspectCacheRecord {
  std::string PluginID;
  std::string ContentDigest;
  std::string ContributionID;
  std::string FilePath;  // stored volume path
  std::string FileHash;  // stored lower-cased and trimmed; may be empty
  int64_t Size = 0;
  base::Time Modified;
  std::string ManifestJSON;  // the executable manifest as JSON text; required
  bool Complete = false;
  base::Time ObservedAt;  // the time of writing when zero

  bool operator==(const ExecutableInspectCacheRecord&) const = default;
};

}  // namespace zar::files
