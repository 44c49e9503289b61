// Places the built-in document types (article, event, location, meta, note) in a
// project as editable copies under _zar/types. Never overwrites anything that is
// already there. Stateless; safe from any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace zar::doctypes {

// Where the built-in type files sit in the embedded table; below it, <id>/<file>.
inline constexpr const char* kBuiltinTypesPrefix = "defaults/types/";

// Copies every built-in type file the project lacks to <root>/_zar/types/<id>/...
// (folders 0755, files 0644); an entry of any kind already at a target is kept.
Status Ensure(const std::string& root);

}  // namespace zar::doctypes
