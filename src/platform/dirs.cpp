#include "platform/dirs.h"

#include <cstdlib>
#include <string_view>

#include "base/pathutil.h"

namespace zar::platform {
namespace {

Result<std::string> userDir(const char* variable, std::string_view under_home) {
  const char* set = std::getenv(variable);
  if (set && *set) {
    // A relative folder would move with the working directory.
    if (!base::IsAbs(set)) return Fail(Errorf("path in $%s is relative", variable));
    return std::string(set);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Fail(Errorf("neither $%s nor $HOME are defined", variable));
  return base::Join(home, under_home);
}

}  // namespace

Result<std::string> UserConfigDir() { return userDir("XDG_CONFIG_HOME", ".config"); }

Result<std::string> UserCacheDir() { return userDir("XDG_CACHE_HOME", ".cache"); }

}  // namespace zar::platform
