// Members of a room as children of a benchmark: the built program run to its end in a
// project, `zar multiplayer watch` left running in one, and a project whose one volume
// "photos" is the folder the member shares.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "remotes_bench.h"
#include "zar_bin.h"

namespace zar::remotesbench {

// zar args in dir: its exit code, with its standard output in out.
inline int runZar(const std::string& zar, const std::string& dir, std::vector<std::string> args,
                  std::string* out = nullptr) {
  const std::string file = dir + "/../zar-out.txt";
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv{const_cast<char*>(zar.c_str())};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (!std::freopen(file.c_str(), "w", stdout) || !std::freopen((dir + "/../zar-err.txt").c_str(), "a", stderr)) {
      ::_exit(127);
    }
    ::execv(zar.c_str(), argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (out) *out = base::ReadFileLimited(file, 1 << 20).value_or("");
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline pid_t startWatch(const std::string& zar, const std::string& dir) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen((dir + "/../zar-err.txt").c_str(), "a", stderr)) {
      ::_exit(127);
    }
    ::execl(zar.c_str(), zar.c_str(), "multiplayer", "watch", nullptr);
    ::_exit(127);
  }
  return pid;
}

// The program, and a fresh work folder that holds the members' caches and settings, as
// a benchmark beside rsync starts from.
struct MembersBench {
  std::string zar, work;
};
inline MembersBench startMembersBench(const std::string& prefix) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  MembersBench b{bench::ZarBinary(), {}};
  if (b.zar.empty()) die("no zar beside the benchmark");
  if (::access("/usr/bin/rsync", X_OK) != 0) die("rsync is missing (scripts/deps.sh --bench)");
  auto made = base::MakeTempDir(prefix);
  if (!made) die(made.error().Message());
  b.work = *made;
  ::setenv("XDG_CACHE_HOME", (b.work + "/cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (b.work + "/xdg").c_str(), 1);
  return b;
}

inline void writeProject(const std::string& root, const std::string& folder, const std::string& identity) {
  check(base::MkdirAll(root + "/.zevarizov"), "mkdir");
  check(base::MkdirAll(folder), "mkdir");
  check(base::WriteFileAtomic(root + "/.zevarizov/config.toml",
                              "[[volumes]]\nid = \"photos\"\npath = \"" + folder +
                                  "\"\n\n[multiplayer]\nidentity_folder = \"" + identity + "\"\n"),
        "config");
}

}  // namespace zar::remotesbench
