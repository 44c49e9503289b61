#include "base/stamp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/fsutil.h"

namespace {

namespace b = zar::base;

// What a long-running reader keeps of a file another process replaces: read once while
// the stamp holds, again after each replacement, removal or failed read.
TEST(Stamped, ReadsAgainOnlyWhenTheFileChanged) {
  auto dir = b::MakeTempDir("zar-stamp-");
  ASSERT_TRUE(dir) << dir.error().Message();
  const std::string path = *dir + "/users.json";
  int reads = 0;
  bool fail = false;
  b::Stamped<std::string> kept({path}, [&]() -> zar::Result<std::string> {
    ++reads;
    if (fail) return zar::Fail(zar::Error("unreadable"));
    auto text = b::ReadFileLimited(path, 1 << 20);
    return text ? *text : std::string("<none>");
  });
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string want;  // "" for no value
    int reads;
  };
  const Step steps[] = {
      {"a missing file is a state of its own", [] {}, "<none>", 1},
      {"and is not read again", [] {}, "<none>", 1},
      {"a file that appears", [&] { ASSERT_TRUE(b::WriteFileAtomic(path, "one")); }, "one", 2},
      {"unchanged", [] {}, "one", 2},
      // Same size, maybe the same second: the replacement is another inode.
      {"replaced by a writer", [&] { ASSERT_TRUE(b::WriteFileAtomic(path, "two")); }, "two", 3},
      {"a failed read keeps no value", [&] {
         fail = true;
         ASSERT_TRUE(b::WriteFileAtomic(path, "three"));
       }, "", 4},
      {"and is read again next time", [&] { fail = false; }, "three", 5},
      {"removed", [&] { std::filesystem::remove(path); }, "<none>", 6},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    auto got = kept.Get();
    EXPECT_EQ(got ? *got : std::string(), s.want);
    EXPECT_EQ(reads, s.reads);
  }
  std::filesystem::remove_all(*dir);
}

}  // namespace
