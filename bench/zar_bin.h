// The `zar` executable a benchmark drives: $ZAR_BIN, else the program beside the
// benchmark's own. Empty when neither can be told.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zar::bench {

inline std::string ZarBinary() {
  if (const char* env = ::getenv("ZAR_BIN")) return env;
  char self[4096] = "";
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/')) + "/zar";
}

}  // namespace zar::bench
