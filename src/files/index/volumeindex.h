// The impact counts of a volume purge and a volume rename in one index file. The
// operations are on Store (store.h). Plain values.
#pragma once

#include <cstdint>

namespace zar::files {

// What a purge of one volume touches.
struct VolumePurgeCounts {
  int64_t Files = 0;
  int64_t VirtualFiles = 0;
  int64_t FTS = 0;
  int64_t CanvasRefs = 0;   // held by the volume's files, or targeting the volume
  int64_t ArticleRefs = 0;  // likewise
  int64_t LinkRefs = 0;     // likewise
  int64_t ScanMeta = 0;
  bool operator==(const VolumePurgeCounts&) const = default;
};

// What a rename of one volume id touches.
struct VolumeRenameCounts {
  int64_t Files = 0;
  int64_t FTS = 0;
  int64_t ScanMeta = 0;
  int64_t LinkRefs = 0;  // rows whose target lies in the old volume
  int64_t CanvasRefs = 0;
  int64_t ArticleRefs = 0;
  bool operator==(const VolumeRenameCounts&) const = default;
};

}  // namespace zar::files
