// Confinement of the files a plugin or player names relative to an artifact root (a
// package-runtime cache folder, an operator player folder), and the URL digest that
// names a package runtime. JailRole reads the file system (symbolic links); the rest is
// pure. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::executable {

inline const Sentinel ErrArtifactEscapes{"artifact path escapes artifact root"};
inline const Sentinel ErrArtifactRoleRefused{"artifact role path refused"};

// The content digest as it appears in runtime URLs and cache folder names: trimmed,
// the text after the first ":" when there is one, lower-cased.
std::string PackageRuntimeURLDigest(std::string_view content_digest);

// The absolute path of rel ('\' read as '/') inside root, with symbolic links resolved,
// only when it stays inside root after resolving links on both sides. An empty root or
// one whose links cannot be resolved is ErrArtifactRoleRefused; an absolute rel, a
// leading "/", "." or "/" alone and any climb out are ErrArtifactEscapes; an empty rel,
// a missing root or a missing file is base::ErrNotExist.
Result<std::string> JailRole(std::string_view root, std::string_view rel);

}  // namespace zar::executable
