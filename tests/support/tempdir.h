// The temporary folder every test suite shares: a fresh private folder made on
// construction and removed with everything in it on destruction, its resolved path, and
// file helpers (writes make missing parents). Failures are test failures, never throws.
// One TempDir belongs to one test; it is not shared between threads.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/fsutil.h"
#include "base/pathutil.h"

namespace zar::testing {

// Writes data to path (absolute), making its missing parent folders first.
inline void WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  auto made = base::MkdirAll(base::Dir(path));
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  auto written = base::WriteFileAtomic(path, data, mode);
  ASSERT_TRUE(written.has_value()) << written.error().Message();
}

// The bytes of the file at path; "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  // Far above any file a test writes; only a runaway read would reach it.
  constexpr size_t kLimit = size_t{256} << 20;
  auto text = base::ReadFileLimited(path, kLimit);
  return text ? *text : std::string();
}

class TempDir {
 public:
  // A new folder named prefix plus random characters under $TMPDIR (or /tmp).
  explicit TempDir(std::string_view prefix = "zar-test-") {
    auto dir = base::MakeTempDir(prefix);
    if (!dir) {
      ADD_FAILURE() << "temporary folder: " << dir.error().Message();
      return;
    }
    // Resolved, so expectations about resolved paths hold where /tmp is a link.
    auto real = base::EvalSymlinks(*dir);
    path_ = real ? *real : *dir;
  }
  ~TempDir() {
    if (path_.empty()) return;
    auto st = base::RemoveAll(path_);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's absolute path, with no link in it.
  const std::string& Path() const { return path_; }
  // rel joined under the folder.
  std::string Path(std::string_view rel) const { return base::Join(path_, rel); }
  std::string operator/(std::string_view rel) const { return Path(rel); }
  // Writes data to rel under the folder, making missing parent folders.
  void Write(std::string_view rel, std::string_view data, mode_t mode = 0644) const {
    WriteFile(Path(rel), data, mode);
  }

 private:
  std::string path_;  // empty only when creating the folder failed (already a test failure)
};

}  // namespace zar::testing
