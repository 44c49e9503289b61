// The version record printed by `zar version` and `zar --version`: program version,
// source revision, build time, compiler and target platform, all fixed at build
// time (ZAR_VERSION and ZAR_COMMIT may be defined by the build; the executable links
// a generated stamp with the build time).
// Pure; safe from any thread.
#pragma once

#include <string>

namespace zar::version {

// The five-line record, without a final line feed.
std::string String();

}  // namespace zar::version
