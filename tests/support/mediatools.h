// Fixtures made and outputs checked with the system's media tools (ffmpeg, ffprobe and
// the shell), for the media and conversion tests.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <string>

namespace zar::testing {

// Runs a shell command in dir, quietly; its exit status.
inline int sh(const std::string& dir, const std::string& cmd) {
  return system(("cd '" + dir + "' && " + cmd + " >/dev/null 2>&1").c_str());
}

// Makes a fixture in dir with ffmpeg; false when ffmpeg fails.
inline bool ffmpeg(const std::string& dir, const std::string& args) {
  return sh(dir, "ffmpeg -nostdin -v error -y " + args) == 0;
}

// The standard output of a shell command.
inline std::string output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// Whether ffmpeg decodes every stream of file to the end without an error.
inline bool decodes(const std::string& file) {
  return output("ffmpeg -nostdin -v error -xerror -i '" + file + "' -f null - 2>&1 && echo ok") == "ok\n";
}

}  // namespace zar::testing
