// Confinement of the files a plugin or player names relative to an artifact root (a
// package-runtime cache folder, an operator player folder). JailRole reads the file
// system (symbolic links). Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::executable {

inline const Sentinel ErrArtifactEscapes{"artifact path escapes artifact root"};
inline const Sentinel ErrArtifactRoleRefused{"artifact role path refused"};

// The absolute path of rel ('\' read as '/') inside root, with symbolic links resolved,
// only when it stays inside root after resolving links on both sides. An empty root or
// one whose links cannot be resolved is ErrArtifactRoleRefused; an absolute rel, a
// leading "/", "." or "/" alone and any climb out are ErrArtifactEscapes; an empty rel,
// a missing root or a missing file is base::ErrNotExist.
Result<std::string> JailRole(std::string_view root, std::string_view rel);

}  // namespace zar::executable
