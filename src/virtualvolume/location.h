// Where a path of a virtual volume lies: the container file and the member folder
// it names, the file on disk behind it through chains of virtual sources, and the
// check that such a chain ends. A virtual volume's source may lie in another
// virtual volume, so every walk along sources refuses a second visit of a volume
// instead of recursing forever. Pure functions on values; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/volume.h"

namespace zar::virtualvolume {

// The sources of virtual volumes lead back to a volume already on the chain.
inline const Sentinel ErrSourceLoop{"virtual volume: source loop"};

// The container file a path of a virtual volume names, and the folder inside it.
struct Location {
  std::string Container;  // stored project path of the container, or of the source for the volume's root
  std::string MemberDir;  // clean "/"-separated member folder; empty at the container's top

  bool operator==(const Location&) const = default;
};

// Locates path (written through the volume, "@<id>/...", or through its source) in
// the virtual volume id whose source folder is source.
Result<Location> VirtualLocation(std::string_view source, std::string_view volume_id, std::string_view path);

// The path of the file on disk behind path: path itself when its volume is not
// virtual, else the container it names, followed through further virtual volumes.
// Fails with ErrSourceLoop when the walk comes back to a volume it already passed.
Result<std::string> BackingPath(const std::vector<config::Volume>& volumes, std::string_view path);

// Checks that the sources starting at the volume id lead to a volume that is not
// virtual (or not declared); ErrSourceLoop names the chain otherwise.
Status CheckSourceChain(const std::vector<config::Volume>& volumes, std::string_view id);
// CheckSourceChain for every virtual row, in order; the first failure is returned.
Status CheckSourceChains(const std::vector<config::Volume>& volumes);
// CheckSourceChain of candidate.ID with candidate in place of the row of its id
// (appended when there is none): the check of a row before it is written.
Status CheckVirtualSource(const std::vector<config::Volume>& volumes, const config::Volume& candidate);

}  // namespace zar::virtualvolume
