// The per-user folders of the desktop's base-directory convention: where a user's
// configuration and cache live. Pure reads of the environment; safe from any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace zar::platform {

// $XDG_CONFIG_HOME, else $HOME/.config. Fails when neither variable is set, or when
// $XDG_CONFIG_HOME holds a relative path.
Result<std::string> UserConfigDir();
// $XDG_CACHE_HOME, else $HOME/.cache, with the same failures.
Result<std::string> UserCacheDir();

}  // namespace zar::platform
