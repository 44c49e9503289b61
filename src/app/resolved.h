// The resolved form of a project path: where a volume path lies on disk, or which row
// of the virtual index it names. A plain value; a failed resolution gives the zero record.
#pragma once

#include <string>

#include "files/index/virtualfiles.h"

namespace zar::app {

// Invariants: canonical begins with "@"; for a folder volume abs lies lexically inside
// root, isVirtual is false and the last three fields are empty; rel has no ".." segment.
struct resolvedPath {
  std::string abs;        // root joined with rel; empty for a virtual volume
  std::string volume;     // volume id; "home" is the project folder
  std::string rel;        // slash form inside the volume; empty for the volume root
  std::string canonical;  // "@<volume>[/<rel>]"
  std::string root;       // the volume root as listed (links resolved); empty when virtual
  bool isVirtual = false;  // the path lies in a virtual volume
  std::string parent;      // virtual entries: canonical path of the entry's container folder
  std::string childRel;    // virtual entries: the entry's path below its container
  files::VirtualRecord virtualRecord;  // virtual entries: the row of the virtual index

  bool operator==(const resolvedPath&) const = default;
};

}  // namespace zar::app
