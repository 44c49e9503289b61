// How a package runtime is named in URLs and cache folders: the URL digest of a plugin
// package's content digest, and the parse of a "/runtime/plugins/<digest>/<rest>" path.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zar::executable {

inline constexpr std::string_view kPackageRuntimePrefix = "/runtime/plugins/";

// The content digest as it appears in runtime URLs and cache folder names: trimmed,
// the text after the first ":" when there is one, lower-cased.
std::string PackageRuntimeURLDigest(std::string_view content_digest);

struct PackageRuntimePath {
  std::string Digest;  // 64 lower-case hex digits
  std::string Rest;    // what follows "<digest>/", possibly empty
  bool OK = false;
};

// The runtime a URL path names: after trimming it must start with the prefix and hold
// more; the digest runs to the next "/" and must be 64 lower-case hex digits. Anything
// else gives an empty digest and rest and OK false.
PackageRuntimePath ParsePackageRuntimePath(std::string_view url_path);

}  // namespace zar::executable
