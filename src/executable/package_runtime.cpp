#include "executable/package_runtime.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "base/unicode.h"

namespace zar::executable {

std::string PackageRuntimeURLDigest(std::string_view content_digest) {
  std::string_view d = base::TrimUnicodeSpace(content_digest);
  if (size_t colon = d.find(':'); colon != std::string_view::npos) d = d.substr(colon + 1);
  std::string out(d);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

PackageRuntimePath ParsePackageRuntimePath(std::string_view url_path) {
  std::string_view p = base::TrimUnicodeSpace(url_path);
  if (p.size() <= kPackageRuntimePrefix.size() || !base::HasPrefix(p, kPackageRuntimePrefix)) return {};
  std::string_view tail = p.substr(kPackageRuntimePrefix.size());
  std::string_view digest = tail, rest;
  if (size_t slash = tail.find('/'); slash != std::string_view::npos) {
    digest = tail.substr(0, slash);
    rest = tail.substr(slash + 1);
  }
  // Upper-case hex is refused so that one runtime has exactly one URL.
  bool hex = digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
             });
  if (!hex) return {};
  return {std::string(digest), std::string(rest), true};
}

}  // namespace zar::executable
