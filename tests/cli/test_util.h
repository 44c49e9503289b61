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

namespace zar::cli::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zar-cli-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? std::filesystem::canonical(made).string() : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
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

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Makes root a project whose config.toml holds config_toml.
inline void MakeProject(const std::string& root, const std::string& config_toml) {
  WriteFile(root + "/.zevarizov/config.toml", config_toml);
}

inline constexpr const char* kGatesOff = "[features]\nconvert = false\ncanvases = false\nplugins = false\n";

}  // namespace zar::cli::testing
