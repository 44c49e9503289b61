// The `zar` executable a benchmark drives: $ZAR_BIN, else the program beside the
// benchmark's own. Empty when neither can be told.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <cstdlib>
#include <string>
#include <vector>

namespace zar::bench {

inline std::string ZarBinary() {
  if (const char* env = ::getenv("ZAR_BIN")) return env;
  char self[4096] = "";
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/')) + "/zar";
}

// Runs zar_bin with args in dir and waits for it: its exit code. Its output goes to
// /dev/null, its errors are added to zar-err.txt beside dir.
inline int RunZar(const std::string& zar_bin, const std::string& dir, std::vector<std::string> args) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv{const_cast<char*>(zar_bin.c_str())};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    FILE* out = std::freopen("/dev/null", "w", stdout);
    FILE* err = std::freopen((dir + "/../zar-err.txt").c_str(), "a", stderr);
    (void)out;
    (void)err;
    ::execv(zar_bin.c_str(), argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace zar::bench
