#include "version/version.h"

#include "base/strings.h"

// A build that does not inject its values still prints a well-formed record.
#ifndef ZAR_VERSION
#define ZAR_VERSION "0.0.0"
#endif
#ifndef ZAR_COMMIT
#define ZAR_COMMIT "00000000"
#endif

// The build time lives in a stamp unit linked into the executable alone: it changes at
// every configure, and as a definition here it would relink every test that links this
// package. Without the stamp (the tests) the epoch stands in.
extern "C" {
[[gnu::weak]] extern const char* const zar_build_time;
}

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

// A weak symbol that no unit defines has address null.
const char* stampOr(const char* const* value, const char* fallback) { return value ? *value : fallback; }

}  // namespace

std::string String() {
  const char* built = stampOr(&zar_build_time, "1970-01-01T00:00:00Z");
  std::string text = std::string("zar ") + ZAR_VERSION + "\ncommit " + ZAR_COMMIT + "\nbuilt " + built +
                     "\n" + kCompiler + "\n" + kOS + "/" + kArch;
  return std::string(base::TrimSpace(text));
}

}  // namespace zar::version
