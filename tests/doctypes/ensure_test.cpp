#include "doctypes/ensure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "embedded/embedded.h"

namespace zar::doctypes {
namespace {

class EnsureTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.empty()); }
  std::string Types(const std::string& rel) const { return root_ + "/_zar/types/" + rel; }
  zar::testing::TempDir temp_{"zar-doctypes-"};
  std::string root_ = temp_.Path();
};

TEST_F(EnsureTest, BuiltinSetIsComplete) {
  for (const char* id : {"article", "event", "location", "meta", "note"}) {
    std::string base = std::string(kBuiltinTypesPrefix) + id + "/";
    for (const char* file : {"type.toml", "schema.toml", "listing.toml", "editor.toml", "starter.json", "templates/full.html"})
      EXPECT_TRUE(embedded::Find(base + file).has_value()) << base + file;
    auto starter = embedded::Find(base + "starter.json");
    ASSERT_TRUE(starter.has_value());
    EXPECT_TRUE(json::Valid(*starter)) << id;
  }
  EXPECT_EQ(embedded::List(std::string(kBuiltinTypesPrefix) + "article/templates/").size(), 6u);
  EXPECT_EQ(*embedded::Find("defaults/types/note/type.toml"),
            "id = \"note\"\nextension = \".note\"\nlabel = \"Notes\"\ntab = true\nenabled = true\nstarter = \"starter.json\"\n");
}

TEST_F(EnsureTest, CopiesOnceAndNeverOverwrites) {
  ASSERT_TRUE(base::MkdirAll(Types("note")).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(Types("note/type.toml"), "mine", 0600).has_value());
  ASSERT_EQ(::symlink("/nonexistent/zar", Types("note/schema.toml").c_str()), 0);

  ASSERT_TRUE(Ensure(root_).has_value());
  size_t copied = 0;
  for (std::string_view path : embedded::List(kBuiltinTypesPrefix)) {
    std::string target = Types(std::string(path.substr(std::string_view(kBuiltinTypesPrefix).size())));
    if (target == Types("note/type.toml") || target == Types("note/schema.toml")) continue;
    auto got = base::ReadFileLimited(target, 1 << 20);
    ASSERT_TRUE(got.has_value()) << target;
    EXPECT_EQ(*got, *embedded::Find(path));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << target;
    ++copied;
  }
  EXPECT_GE(copied, 36u);
  struct stat st {};
  ASSERT_EQ(::stat(Types("article/templates").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(base::ReadFileLimited(Types("note/type.toml"), 100).value(), "mine");
  EXPECT_TRUE(base::Lstat(Types("note/schema.toml"))->IsSymlink());
  EXPECT_FALSE(base::Exists("/nonexistent/zar"));

  auto before = base::Lstat(Types("event/starter.json"));
  ASSERT_TRUE(Ensure(root_).has_value());
  EXPECT_EQ(base::Lstat(Types("event/starter.json"))->ino, before->ino);
}

}  // namespace
}  // namespace zar::doctypes
