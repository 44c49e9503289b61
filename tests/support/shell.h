// What a shell command prints on its standard output, for tests that read files with
// the system's own tools (tar, find). "" when the shell cannot be started.
#pragma once

#include <cstdio>
#include <string>

namespace zar::testing {

inline std::string ShellOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace zar::testing
