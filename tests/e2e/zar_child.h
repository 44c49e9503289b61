// The built zar run as a child in a project folder (only PATH and HOME in its
// environment) for the sync suites that stop it, or its peer, part-way through a large
// transfer: runs to completion with both output streams, the /proc io counts that say
// how far a transfer has come, and waiting until a count passes a mark.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "../support/tempdir.h"
#include "platform/process.h"

namespace zar::e2e {

inline const std::string kBuiltZar = std::string(ZAR_BINARY_DIR) + "/bin/zar";

struct ZarRan {
  int code = -1;
  std::string out;
  std::string err;
};

inline platform::SpawnOptions zarOptions(const testing::TempDir& project, std::vector<std::string> args,
                                         const std::string& logs, const std::string& exe = kBuiltZar) {
  args.insert(args.begin(), exe);
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  // The SSH client reads the known hosts of the HOME the test set up.
  if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
  return {args,
          env,
          project.Path(),
          platform::Stdio::Null(),
          platform::Stdio::File(logs + "/out.txt"),
          platform::Stdio::File(logs + "/err.txt")};
}

// What a run wrote; the streams are opened for appending, so each run starts on empty files.
inline ZarRan collectRun(const testing::TempDir& logs, int code) {
  ZarRan r;
  r.code = code;
  r.out = testing::ReadFile(logs / "out.txt");
  r.err = testing::ReadFile(logs / "err.txt");
  std::filesystem::remove(logs / "out.txt");
  std::filesystem::remove(logs / "err.txt");
  return r;
}

inline ZarRan runZar(const testing::TempDir& project, const testing::TempDir& logs, std::vector<std::string> args,
                     const std::string& exe = kBuiltZar) {
  auto child = platform::Spawn(zarOptions(project, std::move(args), logs.Path(), exe));
  EXPECT_TRUE(child) << child.error().Message();
  if (!child) return ZarRan{};
  auto st = child->Wait();
  return collectRun(logs, st && st->exited ? st->code : -1);
}

// A count of /proc's io record of the process: "rchar" (bytes read from files; socket
// receives are not counted) or "wchar" (bytes written to files).
inline int64_t ioCount(pid_t pid, std::string_view which) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  int64_t value = 0;
  while (in >> key >> value) {
    if (key.substr(0, key.size() - 1) == which) return value;
  }
  return -1;
}

// True once the child's count of which is past after; false when it ended first.
inline bool waitPast(platform::Child& child, std::string_view which, int64_t after) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
       std::chrono::steady_clock::now() < until;) {
    auto done = child.WaitFor(std::chrono::milliseconds(2));
    if (done && *done) return false;
    if (ioCount(child.Pid(), which) > after) return true;
  }
  return false;
}

// Runs zar with args and kills it with SIGKILL once its count of which is past after;
// true when it was killed so, false when it ended first.
inline bool killAfter(const testing::TempDir& project, const testing::TempDir& logs, std::vector<std::string> args,
                      std::string_view which, int64_t after, const std::string& exe = kBuiltZar) {
  auto child = platform::Spawn(zarOptions(project, std::move(args), logs.Path(), exe));
  EXPECT_TRUE(child) << child.error().Message();
  if (!child || !waitPast(*child, which, after)) return false;
  (void)child->Kill(SIGKILL);
  auto st = child->Wait();
  return st && !st->exited;
}

inline std::string firstWord(const std::string& s) { return s.substr(0, s.find(' ')); }

// A file of n bytes that are all holes: large without costing the disk.
inline void makeHoles(const std::string& path, int64_t n) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  { std::ofstream(path, std::ios::binary); }
  std::filesystem::resize_file(path, static_cast<uintmax_t>(n));
}

inline std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zar::e2e
