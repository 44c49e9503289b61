// A fresh private folder per test, removed with everything in it afterwards, and a
// few file helpers for the files tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/pathutil.h"

namespace zar::files::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string Path(std::string_view rel) const { return tmp_.Path(rel); }
  void Write(std::string_view rel, std::string_view data) { tmp_.Write(rel, data); }
  void Mkdir(std::string_view rel) { ASSERT_TRUE(base::MkdirAll(Path(rel)).has_value()); }
  void Symlink(std::string_view target, std::string_view rel) {
    ASSERT_EQ(::symlink(std::string(target).c_str(), Path(rel).c_str()), 0);
  }

  // Removed when the fixture is destroyed, after everything a derived fixture holds.
  zar::testing::TempDir tmp_{"zar-files-"};
  std::string dir_ = tmp_.Path();
};

}  // namespace zar::files::testing
