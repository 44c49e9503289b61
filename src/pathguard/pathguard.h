// Resolves folders inside a project's configuration folder .zevarizov, and single
// entries inside them, refusing every path that a symbolic link would carry
// elsewhere. Nothing is created or removed. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::pathguard {

inline const Sentinel ErrUnsafePath{"unsafe package path"};

// The absolute <root>/.zevarizov/<folder> with links resolved, or ErrUnsafePath
// when a link at .zevarizov or below it redirects the path.
Result<std::string> ResolveDir(const std::string& root, std::string_view folder);
// The absolute path of the entry child (a single name, trimmed) inside that folder;
// a link there is refused even when it points inside the folder.
Result<std::string> ResolveChild(const std::string& root, std::string_view folder, std::string_view child);

}  // namespace zar::pathguard
