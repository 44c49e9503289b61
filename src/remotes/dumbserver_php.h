// The PHP endpoint script: a one-file server of the dumb HTTP folder protocol for an
// ordinary PHP web host, filled in with a remote's key and bucket.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::remotes {

inline const Sentinel ErrEndpointScriptIncomplete{"endpoint script template incomplete"};

// The script with key and bucket written in as single-quoted PHP strings. A blank key is
// ErrCredentialsMissing; a placeholder left over is ErrEndpointScriptIncomplete.
Result<std::string> RenderDumbserverPHP(std::string_view key, std::string_view bucket);
// s as the inside of a single-quoted PHP string that reads back as s.
std::string phpSingleQuoted(std::string_view s);

}  // namespace zar::remotes
