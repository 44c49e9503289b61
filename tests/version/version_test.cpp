#include "version/version.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace zar::version {
namespace {

TEST(VersionTest, RecordLines) {
  std::string text = String();
  auto lines = base::Split(text, "\n");
  ASSERT_EQ(lines.size(), 5u) << text;
  EXPECT_TRUE(base::HasPrefix(lines[0], "zar ")) << lines[0];
  EXPECT_EQ(base::Split(lines[0].substr(4), ".").size(), 3u) << lines[0];
  EXPECT_TRUE(base::HasPrefix(lines[1], "commit ")) << lines[1];
  EXPECT_EQ(lines[1].size(), 7u + 8u) << lines[1];
  EXPECT_TRUE(base::HasPrefix(lines[2], "built ")) << lines[2];
  EXPECT_TRUE(base::HasSuffix(lines[2], "Z")) << lines[2];
  EXPECT_TRUE(base::HasPrefix(lines[3], "g++ ")) << lines[3];
  EXPECT_EQ(lines[4], "linux/amd64");
  EXPECT_FALSE(base::HasSuffix(text, "\n"));
}

}  // namespace
}  // namespace zar::version
