#include "version/version.h"

#include "base/strings.h"

// A build that does not inject its values still prints a well-formed record.
#ifndef ZAR_VERSION
#define ZAR_VERSION "0.0.0"
#endif
#ifndef ZAR_COMMIT
#define ZAR_COMMIT "00000000"
#endif
#ifndef ZAR_BUILD_TIME
#define ZAR_BUILD_TIME "1970-01-01T00:00:00Z"
#endif

namespace zar::version {
namespace {

#if defined(__linux__)
constexpr const char* kOS = "linux";
#elif defined(__APPLE__)
constexpr const char* kOS = "darwin";
#elif defined(_WIN32)
constexpr const char* kOS = "windows";
#else
constexpr const char* kOS = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "unknown";
#endif

#if defined(__clang__)
constexpr const char* kCompiler = "clang++ " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kCompiler = "g++ " __VERSION__;
#else
constexpr const char* kCompiler = "c++ unknown";
#endif

}  // namespace

std::string String() {
  std::string text = std::string("zar ") + ZAR_VERSION + "\ncommit " + ZAR_COMMIT + "\nbuilt " + ZAR_BUILD_TIME +
                     "\n" + kCompiler + "\n" + kOS + "/" + kArch;
  return std::string(base::TrimSpace(text));
}

}  // namespace zar::version
