// Helpers shared by the platform tests: a temporary folder removed afterwards,
// small file reads and writes, and a bounded wait for something a detached process does.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "../support/tempdir.h"
#include <thread>

namespace zar::platform::testing {

// The shared temporary folder, named for this suite.
class TempDir : public zar::testing::TempDir {
 public:
  TempDir() : zar::testing::TempDir("zar-platform-") {}
};

using zar::testing::ReadFile;

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  ::chmod(path.c_str(), mode);
}

// Polls until done() holds; the limit is generous because a loaded CI machine is slow,
// and a pass never waits for it.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zar::platform::testing
