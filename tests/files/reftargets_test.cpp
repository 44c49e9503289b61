#include "files/refs/reftargets.h"

#include <gtest/gtest.h>

namespace {

using namespace zar::files;
using Forms = std::vector<std::string>;

TEST(RefLookupTargets, GivesStoredThenBareHomeForms) {
  EXPECT_EQ(RefLookupTargets("docs/a.txt"), (Forms{"@home/docs/a.txt", "docs/a.txt"}));
  EXPECT_EQ(RefLookupTargets(" @home/docs/a.txt "), (Forms{"@home/docs/a.txt", "docs/a.txt"}));
  EXPECT_EQ(RefLookupTargets("@media/x.png"), (Forms{"@media/x.png"}));
  EXPECT_EQ(RefLookupTargets("@home"), (Forms{"@home"}));
  EXPECT_EQ(RefLookupTargets("../x"), (Forms{"../x"}));
  EXPECT_TRUE(RefLookupTargets("   ").empty());
}

TEST(RewriteStoredRefTarget, MovesOnlyWhatLiesUnderTheOldPath) {
  struct Case {
    const char* target;
    const char* from;
    const char* to;
    const char* want;
  };
  const Case cases[] = {
      {"@home/a/b.txt", "a", "c", "@home/c/b.txt"},
      {"@home/ab.txt", "a", "c", "@home/ab.txt"},
      {"@home/a", "a", "c", "@home/c"},
      {"a/b.txt", "x", "y", "@home/a/b.txt"},
      {"a/b.txt", "a", "y", "@home/y/b.txt"},
      {"@v/a/b", "@v/a", "c", "@home/c/b"},
      {"@v/a/b", "@v/a", "@w/q", "@w/q/b"},
      {"@v/ab", "@v/a", "c", "@v/ab"},
      {"@home/a/b", "a", "@v/z", "@v/z/b"},
      {"@home/a/b", "@home/a", "c", "@home/a/b"},
      {" @home/a//b ", "", "c", "@home/a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RewriteStoredRefTarget(c.target, c.from, c.to), c.want) << c.target << " " << c.from << "->" << c.to;
  }
}

}  // namespace
