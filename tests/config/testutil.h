// Shared fixture of the config tests: a fresh project folder per test, removed
// afterwards, and the environment variables a test sets, restored afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "base/fsutil.h"

namespace zar::config::testing {

class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.empty());
    ASSERT_TRUE(base::MkdirAll(root_ + "/.zevarizov").has_value());
  }
  void TearDown() override {
    for (const auto& name : env_) ::unsetenv(name.c_str());
  }

  void Write(const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/.zevarizov/config.toml", text, 0644).has_value());
  }
  std::string Read() const {
    auto text = base::ReadFileLimited(root_ + "/.zevarizov/config.toml", 1 << 20);
    return text ? *text : std::string("<missing>");
  }
  unsigned Mode() const {
    struct stat st {};
    if (::stat((root_ + "/.zevarizov/config.toml").c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  void SetEnv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    env_.push_back(name);
  }

  zar::testing::TempDir temp_{"zar-config-"};
  std::string tmp_ = temp_.Path();
  std::string root_ = tmp_ + "/proj";
  std::vector<std::string> env_;
};

}  // namespace zar::config::testing
