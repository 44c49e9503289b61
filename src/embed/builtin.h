// The model the executable carries, parsed once per process.
#pragma once

#include <string>

#include "base/error.h"
#include "embed/model.h"

namespace zar::embed {

inline constexpr const char* kBuiltInName = "potion-base-8M";

// The built-in model; the first call parses it, concurrent first callers wait for that
// one load, and a failure is kept for the life of the process, never retried.
Result<ModelPtr> BuiltIn();
// The SHA-256 of the built-in model's image in lower-case hexadecimal, computed once per
// process: what a stored vector made by it is tied to.
const std::string& BuiltInDigest();

}  // namespace zar::embed
