#include "virtualvolume/location.h"

#include <gtest/gtest.h>

#include "files/index/errors.h"
#include "virtualvolume/provider.h"

namespace zar::virtualvolume {
namespace {

std::string errorOf(const Status& st) { return st ? std::string() : st.error().Message(); }
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? std::string() : r.error().Message();
}

config::Volume virtualRow(std::string id, std::string source) {
  config::Volume v;
  v.ID = std::move(id);
  v.Kind = "virtual";
  v.Provider = "stub:s";
  v.Source = std::move(source);
  return v;
}

config::Volume pathRow(std::string id, std::string path) {
  config::Volume v;
  v.ID = std::move(id);
  v.Path = std::move(path);
  return v;
}

TEST(VirtualLocationTest, PathsThroughTheVolumeAndThroughItsSource) {
  struct Case {
    std::string source, path, container, member, error;
  } cases[] = {
      {"@home/downloads", "@arc", "@home/downloads", "", ""},
      {"@home/downloads", "@home/downloads", "@home/downloads", "", ""},
      {"@home/downloads", " @home/downloads/ ", "@home/downloads", "", ""},
      {"@home/downloads", "@arc/a.zip", "@home/downloads/a.zip", "", ""},
      {"@home/downloads", "@arc/a.zip/docs/img", "@home/downloads/a.zip", "docs/img", ""},
      {"@home/downloads", "@home/downloads/a.zip/docs", "@home/downloads/a.zip", "docs", ""},
      {"@home/downloads", "@arc//a.zip/./docs/", "@home/downloads/a.zip", "docs", ""},
      // Sources as the configuration may hold them: bare home paths and volume roots.
      {"downloads", "@arc/a.zip/x", "@home/downloads/a.zip", "x", ""},
      {"@media", "@arc/b.tar", "@media/b.tar", "", ""},
      {"@home/downloads", "@other/a.zip", "", "", "virtual volume: invalid request"},
      {"@home/downloads", "@home/downloads2/a.zip", "", "", "virtual volume: invalid request"},
      // Stored forms are cleaned first, so a member folder never climbs.
      {"@home/downloads", "@arc/a.zip/d/../e", "@home/downloads/a.zip", "e", ""},
      {"@home/downloads", "@arc/a.zip/..", "@home/downloads", "", ""},
      {"@home/downloads", "@arc/../x", "", "", "path escapes project root"},
      {"", "@arc/a.zip", "", "", "invalid stored zar path"},
  };
  for (const auto& tc : cases) {
    auto got = VirtualLocation(tc.source, "arc", tc.path);
    ASSERT_EQ(errorOf(got), tc.error) << tc.source << " " << tc.path;
    if (tc.error.empty()) {
      EXPECT_EQ(*got, (Location{tc.container, tc.member})) << tc.path;
    } else if (tc.error.starts_with("virtual volume")) {
      EXPECT_TRUE(got.error().Is(ErrInvalidRequest));
    }
  }
}

TEST(BackingPathTest, FollowsVirtualVolumesToTheFileOnDisk) {
  std::vector<config::Volume> rows = {
      virtualRow("arc", "@home/downloads"),
      pathRow("media", "/srv/media"),
      virtualRow("inner", "@arc/a.zip/nested"),  // a source inside another virtual volume
      virtualRow("far", "@media/archives"),
  };
  struct Case {
    std::string path, want;
  } cases[] = {
      {"notes/a.md", "notes/a.md"},
      {"@home/x", "@home/x"},
      {"@media/y", "@media/y"},
      {"@unknown/z", "@unknown/z"},
      {"@arc", "@home/downloads"},
      {"@arc/a.zip/docs/readme.txt", "@home/downloads/a.zip"},
      {"@inner/b.zip/m.txt", "@home/downloads/a.zip"},
      {"@far/c.zip", "@media/archives/c.zip"},
  };
  for (const auto& tc : cases) {
    auto got = BackingPath(rows, tc.path);
    ASSERT_TRUE(got) << tc.path << ": " << got.error().Message();
    EXPECT_EQ(*got, tc.want) << tc.path;
  }
  EXPECT_TRUE(BackingPath(rows, "@arc/../../x").error().Is(files::ErrPathEscapes));
}

TEST(SourceChainTest, LoopsAreRefusedWithTheChain) {
  std::vector<config::Volume> rows = {
      virtualRow("self", "@self/inside"),
      virtualRow("a", "@b/x.zip/d"),
      virtualRow("b", "@a/y.zip"),
      virtualRow("x", "@a/z.zip"),
      virtualRow("ok", "@home/downloads"),
      virtualRow("deep", "@ok/c.zip/d"),
      virtualRow("lost", "@gone/folder"),
  };
  struct Case {
    std::string id, path, error;
  } cases[] = {
      {"self", "@self/a.zip", "virtual volume: source loop: @self -> @self"},
      {"a", "@a/q.zip", "virtual volume: source loop: @a -> @b -> @a"},
      {"b", "@b", "virtual volume: source loop: @b -> @a -> @b"},
      {"x", "@x/q.zip/m", "virtual volume: source loop: @x -> @a -> @b -> @a"},
      {"ok", "@ok/c.zip", ""},
      {"deep", "@deep/e.zip", ""},
      {"lost", "@lost/e.zip", ""},
      {"home", "@home/e.zip", ""},
  };
  for (const auto& tc : cases) {
    Status chain = CheckSourceChain(rows, tc.id);
    EXPECT_EQ(errorOf(chain), tc.error) << tc.id;
    auto backing = BackingPath(rows, tc.path);
    EXPECT_EQ(errorOf(backing), tc.error) << tc.path;
    if (!tc.error.empty()) {
      EXPECT_TRUE(chain.error().Is(ErrSourceLoop));
      EXPECT_TRUE(backing.error().Is(ErrSourceLoop));
    }
  }
  EXPECT_EQ(errorOf(CheckSourceChains(rows)), "virtual volume: source loop: @self -> @self");
  EXPECT_EQ(errorOf(CheckSourceChains({rows.begin() + 4, rows.end()})), "");
}

TEST(SourceChainTest, CandidateRowsAreCheckedBeforeTheyAreWritten) {
  std::vector<config::Volume> rows = {virtualRow("a", "@b/x.zip"), pathRow("m", "/srv/m")};
  // A new row closing the ring, and a changed row pointing into itself.
  EXPECT_EQ(errorOf(CheckVirtualSource(rows, virtualRow("b", "@a/y.zip"))),
            "virtual volume: source loop: @b -> @a -> @b");
  EXPECT_EQ(errorOf(CheckVirtualSource(rows, virtualRow("a", "@a/sub"))), "virtual volume: source loop: @a -> @a");
  // A change that breaks the ring is accepted, and so are sources elsewhere.
  std::vector<config::Volume> ring = {virtualRow("a", "@b/x.zip"), virtualRow("b", "@a/y.zip")};
  EXPECT_EQ(errorOf(CheckVirtualSource(ring, virtualRow("b", "@home/dl"))), "");
  EXPECT_EQ(errorOf(CheckVirtualSource(rows, virtualRow("c", "@m/archives"))), "");
  EXPECT_EQ(errorOf(CheckVirtualSource(rows, virtualRow("b", "@m/archives"))), "");
}

}  // namespace
}  // namespace zar::virtualvolume
