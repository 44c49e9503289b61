// Helpers shared by the command line tests: a temporary folder removed afterwards,
// a scope that runs in another working directory, small file helpers and a project
// skeleton with a chosen config.toml.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../support/tempdir.h"

namespace zar::cli::testing {

// The shared temporary folder, named for this suite.
class TempDir : public zar::testing::TempDir {
 public:
  TempDir() : zar::testing::TempDir("zar-cli-") {}
};

// Runs the enclosing scope in dir: the gates and completion read the working directory.
class Chdir {
 public:
  explicit Chdir(const std::string& dir) : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir); }
  ~Chdir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  Chdir(const Chdir&) = delete;
  Chdir& operator=(const Chdir&) = delete;

 private:
  std::filesystem::path old_;
};

using zar::testing::ReadFile;
using zar::testing::WriteFile;

// Makes root a project whose config.toml holds config_toml.
inline void MakeProject(const std::string& root, const std::string& config_toml) {
  WriteFile(root + "/.zevarizov/config.toml", config_toml);
}

inline constexpr const char* kGatesOff = "[features]\nconvert = false\ncanvases = false\nplugins = false\n";

}  // namespace zar::cli::testing
