// Keyboard chords of [keys]: the normal form a chord is stored in. The defaults
// and lookup by id are methods of Keys (config.h). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::config {

// The chord in normal form ("ctrl+shift+s": modifiers alt, ctrl, meta, mod, shift
// in that order, then one key); a blank chord gives the empty text.
Result<std::string> NormalizeChord(std::string_view chord);

}  // namespace zar::config
