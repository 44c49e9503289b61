// Small helpers of the store and run suites: a file's lines, a shell pipeline's output.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace zar::zizozaz::testsupport {

// The lines of text without their line feeds; a final line feed ends the last one, so
// "a\nb\n" gives {"a", "b"} and "a\nb" the same.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// What a shell command writes to its standard output.
inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace zar::zizozaz::testsupport
