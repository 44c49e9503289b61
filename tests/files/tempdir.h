// A fresh private folder per test, removed with everything in it afterwards, and a
// few file helpers for the files tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/fsutil.h"
#include "base/pathutil.h"

namespace zar::files::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("zar-files-");
    ASSERT_TRUE(dir.has_value()) << dir.error().Message();
    // Resolved, so expectations about resolved paths hold where /tmp is a link.
    auto real = base::EvalSymlinks(*dir);
    ASSERT_TRUE(real.has_value());
    dir_ = *real;
  }
  void TearDown() override {
    auto st = base::RemoveAll(dir_);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
  }

  std::string Path(std::string_view rel) const { return base::Join(dir_, rel); }
  void Write(std::string_view rel, std::string_view data) {
    std::string p = Path(rel);
    ASSERT_TRUE(base::MkdirAll(base::Dir(p)).has_value());
    ASSERT_TRUE(base::WriteFileAtomic(p, data).has_value());
  }
  void Mkdir(std::string_view rel) { ASSERT_TRUE(base::MkdirAll(Path(rel)).has_value()); }
  void Symlink(std::string_view target, std::string_view rel) {
    ASSERT_EQ(::symlink(std::string(target).c_str(), Path(rel).c_str()), 0);
  }

  std::string dir_;
};

}  // namespace zar::files::testing
