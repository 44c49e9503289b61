// Helpers of the conversion tests: fixtures made with ffmpeg, ps2pdf or by hand, and
// outputs checked again with ffmpeg, ffprobe and qpdf.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <string>

namespace zar::convert::testing {

// Runs a shell command in dir, quietly; its exit status.
inline int sh(const std::string& dir, const std::string& cmd) {
  return system(("cd '" + dir + "' && " + cmd + " >/dev/null 2>&1").c_str());
}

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

// "WxH" of the first video stream as ffprobe reads file; "" when it reads none.
inline std::string sizeOf(const std::string& file) {
  std::string s = output("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 '" +
                         file + "'");
  while (!s.empty() && (s.back() == '\n' || s.back() == 'x')) s.pop_back();
  return s;
}

// Whether ffmpeg decodes every stream of file to the end without an error.
inline bool decodes(const std::string& file) {
  return output("ffmpeg -nostdin -v error -xerror -i '" + file + "' -f null - 2>&1 && echo ok") == "ok\n";
}

}  // namespace zar::convert::testing
