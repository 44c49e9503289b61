// The regular expressions of "pattern" and "patternProperties": ECMA-262 syntax turned
// into the linear-time engine's, refusing what it cannot run in linear time
// (lookaround, backreferences) with an error that says so. Internal to the validator.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/regex.h"

namespace zar::plugincontract::jsonschema {

Result<base::Regex> CompilePattern(std::string_view pattern);

}  // namespace zar::plugincontract::jsonschema
