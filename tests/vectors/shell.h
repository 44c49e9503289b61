// What the sqlite3 shell prints for SQL on an index file, for checking stored rows
// with a reader that is not ours.
#pragma once

#include <cstdio>
#include <string>

namespace zar::testing {

// The shell's stdout and stderr for sql on file, trailing newlines dropped. sql must
// not hold a double quote.
inline std::string Shell(const std::string& file, const std::string& sql) {
  std::string cmd = "sqlite3 '" + file + "' \"" + sql + "\" 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace zar::testing
