#include "embedded/embedded.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

std::string readFixture(const std::string& rel) {
  std::ifstream f(std::string(ZAR_SOURCE_DIR) + "/tests/fixtures/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Embedded, FindReturnsExactBytes) {
  for (const char* p : {"embed/a.txt", "embed/sub/b.toml", "embed/sub/blob.bin"}) {
    auto got = zar::embedded::Find(p);
    ASSERT_TRUE(got.has_value()) << p;
    EXPECT_EQ(std::string(*got), readFixture(p)) << p;
  }
  EXPECT_FALSE(zar::embedded::Find("embed/missing").has_value());
  EXPECT_FALSE(zar::embedded::Find("embed").has_value());  // folders are not entries
}

TEST(Embedded, ListByPrefixInOrder) {
  auto all = zar::embedded::List("embed/");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], "embed/a.txt");
  EXPECT_EQ(all[1], "embed/sub/b.toml");
  EXPECT_EQ(all[2], "embed/sub/blob.bin");
  EXPECT_EQ(zar::embedded::List("embed/sub/").size(), 2u);
  EXPECT_TRUE(zar::embedded::List("nothing/").empty());
}

}  // namespace
