// Shared checks of the document fuzz targets: a value that decoded must encode, and its
// encoding must read back into the same encoding, or a save would not give back what
// was read. A broken promise aborts, which libFuzzer reports as a finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fsutil.h"
#include "base/json.h"

namespace zar::fuzz {

// An empty folder made once per run, for the checks that look a path up on disk; the
// prefix names the target in /tmp.
inline const std::string& EmptyFolder(const char* prefix) {
  static const std::string root = [prefix] {
    auto dir = base::MakeTempDir(prefix);
    if (!dir) std::abort();
    return *dir;
  }();
  return root;
}

[[noreturn]] inline void Broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Encodes v, reads the text back with parse (returning Result<T>), and requires the
// second encoding to equal the first. Values JSON cannot write (a number beyond range
// read as infinity) may fail to encode; that is an error value, not a finding.
template <class T, class Parse>
void RoundTrip(const T& v, Parse parse) {
  auto first = json::Encode(v);
  if (!first) return;
  auto again = parse(*first);
  if (!again) Broken("encoding does not read back", *first + " -> " + again.error().Message());
  auto second = json::Encode(*again);
  if (!second) Broken("read-back value does not encode", *first);
  if (*second != *first) Broken("encoding changed on a second round", *first + "\n" + *second);
}

}  // namespace zar::fuzz
