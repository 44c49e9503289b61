// The folder transport: which endpoints it accepts, how keys map onto the folder, puts
// through one rename, and listings.
#include "remotes/folder/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "base/fd.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "remotes/store/store.h"
#include "remotes/transfer.h"

namespace zar::remotes {
namespace {

std::string normalizeErr(const std::string& root, const std::string& endpoint) {
  auto r = NormalizeFolderPath(root, endpoint);
  return r ? "ok " + *r : r.error().Message();
}

TEST(FolderEndpoints, AcceptedAndRefused) {
  testing::TempDir top;
  const std::string project = top / "proj";
  ASSERT_TRUE(base::MkdirAll(project + "/sub").has_value());
  ASSERT_EQ(::symlink(project.c_str(), (top / "alias").c_str()), 0);
  ASSERT_EQ(::symlink((project + "/sub/later").c_str(), (top / "dangling").c_str()), 0);
  const std::string inside = "folder remote must be outside the project";
  const std::string invalid = "invalid remote endpoint";
  struct Case {
    std::string endpoint;
    std::string want;
  } cases[] = {
      {project, inside},
      {project + "/", inside},
      {project + "/sub", inside},
      {project + "/not/yet", inside},
      // A folder that holds the project would let a prefix reach into it.
      {top.Path(), inside},
      {"/", inside},
      {top / "alias", inside},
      {top / "alias/deeper", inside},
      {top / "dangling", inside},
      {"relative/folder", invalid},
      {"", invalid},
      {"   ", invalid},
      {top / "sibling", "ok " + top / "sibling"},
      {"  " + top.Path() + "/x/../sibling/  ", "ok " + top / "sibling"},
      {top / "proj2", "ok " + top / "proj2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeErr(project, c.endpoint), c.want) << c.endpoint;
  }
  // The project reached through the link is the same project.
  EXPECT_EQ(normalizeErr(top / "alias", top / "proj/sub"), inside);
}

TEST(FolderEndpoints, EveryOpenChecksAgain) {
  testing::TempDir top;
  const std::string project = top / "proj";
  ASSERT_TRUE(base::MkdirAll(project).has_value());
  Remote r{.ID = "r", .Provider = "folder", .Endpoint = top / "remote"};
  auto blob = OpenAdapter(project, r, {});
  ASSERT_TRUE(blob.has_value()) << blob.error().Message();
  ASSERT_EQ(::symlink(project.c_str(), (top / "remote").c_str()), 0);
  auto again = OpenAdapter(project, r, {});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrFolderInsideProject));
}

class FolderTest : public ::testing::Test {
 protected:
  testing::TempDir remote_{"zar-folder-remote-"};
  Folder folder_{remote_.Path()};

  Result<std::string> put(std::string_view key, std::string_view bytes, PutCond cond = {}) {
    BytesReader r(bytes);
    return folder_.Put({}, "ignored", key, r, static_cast<int64_t>(bytes.size()), cond);
  }
  std::vector<std::string> keys(std::string_view prefix) {
    std::vector<std::string> out;
    auto listed = folder_.List({}, "", prefix);
    EXPECT_TRUE(listed.has_value()) << listed.error().Message();
    if (!listed) return out;
    for (const auto& o : *listed) {
      EXPECT_EQ(o.ETag, base::Md5Hex(testing::ReadFile(remote_ / o.Key))) << o.Key;
      out.push_back(o.Key);
    }
    return out;
  }
};

TEST_F(FolderTest, KeysMapOntoTheFolder) {
  struct Case {
    std::string key;
    std::string want;  // the path under the folder, or the error
  } cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"a\\b.txt", "a/b.txt"},
      {"/a/b.txt/", "a/b.txt"},
      {"a//b", "path escapes project root"},
      {"./a", "path escapes project root"},
      {"a/../b", "path escapes project root"},
      {"a/..", "path escapes project root"},
      {"///", "invalid sync binding"},
      {"", "invalid sync binding"},
  };
  for (const auto& c : cases) {
    auto p = folder_.abs(c.key);
    EXPECT_EQ(p ? *p : p.error().Message(), c.want.find(' ') == std::string::npos ? remote_ / c.want : c.want)
        << c.key;
  }
  // The refused keys reach no other operation either.
  EXPECT_EQ(put("a/../b", "x").error().Message(), "path escapes project root");
  EXPECT_EQ(folder_.Get({}, "", "///").error().Message(), "invalid sync binding");
}

TEST_F(FolderTest, PutCreatesFoldersAndReplacesInOneRename) {
  testing::TempDir holder;
  Folder deep(holder / "not/there/yet");
  BytesReader r("first");
  auto etag = deep.Put({}, "", "a\\b.txt", r, 5, PutCond{.IfNoneMatch = "*"});
  ASSERT_TRUE(etag.has_value()) << etag.error().Message();
  EXPECT_EQ(*etag, base::Md5Hex("first"));
  EXPECT_EQ(testing::ReadFile(holder / "not/there/yet/a/b.txt"), "first");

  ASSERT_TRUE(put("k.txt", "old").has_value());
  // Held open, the old file shows whether a put wrote into it or replaced it.
  base::Fd old(::open((remote_ / "k.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(old.Valid());
  // Neither condition is checked: the key exists, and its ETag is not "bogus".
  for (const PutCond& cond : {PutCond{.IfNoneMatch = "*"}, PutCond{.IfMatch = "bogus"}}) {
    auto again = put("k.txt", "new content", cond);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(*again, base::Md5Hex("new content"));
  }
  EXPECT_EQ(testing::ReadFile(remote_ / "k.txt"), "new content");
  char buf[16] = {};
  EXPECT_EQ(::pread(old.Get(), buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf), "old") << "replaced by a rename, not rewritten";
  EXPECT_EQ(base::ReadDirNames(remote_.Path()).value(), (std::vector<std::string>{"k.txt"}));
}

// A reader that fails after its first bytes.
class BrokenReader : public Reader {
 public:
  Result<size_t> Read(char* out, size_t n) override {
    if (done_) return Fail("disk read failed");
    done_ = true;
    out[0] = 'x';
    (void)n;
    return size_t{1};
  }

 private:
  bool done_ = false;
};

TEST_F(FolderTest, FailedPutLeavesTargetAndNoTemporary) {
  ASSERT_TRUE(put("k.txt", "old").has_value());
  BrokenReader r;
  auto etag = folder_.Put({}, "", "k.txt", r, 10, {});
  ASSERT_FALSE(etag.has_value());
  EXPECT_EQ(etag.error().Message(), "disk read failed");
  EXPECT_EQ(testing::ReadFile(remote_ / "k.txt"), "old");
  EXPECT_EQ(base::ReadDirNames(remote_.Path()).value(), (std::vector<std::string>{"k.txt"}));
}

TEST_F(FolderTest, GetStreamsAndMissingIsNotFound) {
  ASSERT_TRUE(put("d/k.txt", "bytes").has_value());
  EXPECT_EQ(folder_.Get({}, "", "d\\k.txt").value(), "bytes");
  auto missing = folder_.Get({}, "", "d/none.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrObjectNotFound));
  EXPECT_EQ(missing.error().Message(), "sync object not found");
}

TEST_F(FolderTest, ListOfMissingFolderIsEmpty) {
  testing::TempDir holder;
  Folder none(holder / "missing");
  auto listed = none.List({}, "", "");
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_TRUE(listed->empty());
}

TEST_F(FolderTest, ListByPrefixWholeSegmentsOnly) {
  remote_.Write("docs", "a file named docs");
  remote_.Write("docs2.txt", "2");
  remote_.Write("other/docs/x", "x");
  EXPECT_EQ(keys("docs"), (std::vector<std::string>{"docs"}));
  EXPECT_EQ(keys("/docs/"), (std::vector<std::string>{"docs"}));

  ASSERT_TRUE(base::RemoveAll(remote_ / "docs").has_value());
  remote_.Write("docs/b/c.txt", "c");
  remote_.Write("docs/a.txt", "a");
  EXPECT_EQ(keys("docs"), (std::vector<std::string>{"docs/a.txt", "docs/b/c.txt"}));
  EXPECT_EQ(keys(""), (std::vector<std::string>{"docs/a.txt", "docs/b/c.txt", "docs2.txt", "other/docs/x"}));
}

TEST_F(FolderTest, ListLeavesOutLinksPipesAndUnfinishedTransfers) {
  remote_.Write("a.txt", "a");
  remote_.Write("d/.zar-sync-0123456789abcdef", "half a file");
  remote_.Write("d/.zar-synced", "a name that only looks alike");
  ASSERT_EQ(::symlink((remote_ / "a.txt").c_str(), (remote_ / "link.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((remote_ / "pipe").c_str(), 0644), 0);
  EXPECT_EQ(keys(""), (std::vector<std::string>{"a.txt", "d/.zar-synced"}));
}

}  // namespace
}  // namespace zar::remotes
