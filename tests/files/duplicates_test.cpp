// Duplicate groups: who joins a group, and the order of files and groups.
#include "files/query/duplicates.h"

#include <gtest/gtest.h>

namespace zar::files {
namespace {

Record Hashed(std::string path, std::string hash, int64_t size = 10) {
  Record r;
  r.Volume = "home";
  r.Path = std::move(path);
  r.Hash = std::move(hash);
  r.Size = size;
  return r;
}

TEST(DuplicatesTest, LinksAndUnhashedNeverGroup) {
  const std::string h(64, 'a');
  Record sym = Hashed("@home/a-link", h);
  sym.Symlink = true;
  Record managed = Hashed("@home/m.link", h);
  managed.LinkOK = true;
  auto groups = SameHashGroups({Hashed("@home/z", h), sym, Hashed("@home/b", h), managed, Hashed("@home/n1", ""),
                                Hashed("@home/n2", ""), Hashed("@home/single", std::string(64, 'c'))});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].Hash, h);
  EXPECT_EQ(groups[0].Count, 2);
  ASSERT_EQ(groups[0].Files.size(), 2u);
  EXPECT_EQ(groups[0].Files[0].Path, "@home/b");
  EXPECT_EQ(groups[0].Files[1].Path, "@home/z");
}

TEST(DuplicatesTest, GroupsBySizeThenHash) {
  const std::string h1(64, '1'), h2(64, '2'), h3(64, '3');
  auto groups = SameHashGroups({Hashed("@home/a", h1, 10), Hashed("@home/b", h1, 10), Hashed("@home/c", h3, 500),
                                Hashed("@home/d", h3, 500), Hashed("@home/e", h2, 500), Hashed("@home/f", h2, 500)});
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].Hash, h2);
  EXPECT_EQ(groups[0].Size, 500);
  EXPECT_EQ(groups[1].Hash, h3);
  EXPECT_EQ(groups[2].Size, 10);
  EXPECT_TRUE(SameHashGroups({}).empty());
}

}  // namespace
}  // namespace zar::files
