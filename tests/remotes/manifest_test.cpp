// The manifest roads of push and pull through an in-memory adapter whose manifest can
// change between the two fetches of a run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync_fixture.h"

namespace zar::remotes::synctest {
namespace {

using ManifestTest = SyncTest;

std::string sha(std::string_view bytes) { return "sha256:" + base::Sha256Hex(bytes); }

TEST_F(ManifestTest, PushAdoptsAnEqualRemoteCopyWithoutUploading) {
  project_.Write("docs/same.txt", "same");
  project_.Write("docs/new.txt", "new");
  MemManifestBlob mem;
  mem.objects["site/same.txt"] = "same";
  ProgressLog log;
  auto out = push(mem, binding_, &log);
  ASSERT_TRUE(out.status.has_value()) << errText(out.status);
  EXPECT_EQ(out.result.Skipped, 1);
  EXPECT_EQ(out.result.Uploaded, 1);
  EXPECT_EQ(mem.puts, (std::vector<std::string>{"site/new.txt"}));
  EXPECT_EQ(mem.fetches, 2);
  // Skips come first, then uploads.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"0/2  0/0", "1/2 docs/same.txt 0/1", "2/2 docs/new.txt 1/1"}));
  const Object adopted = store_->GetObject("b1", "docs/same.txt").value();
  EXPECT_EQ(adopted.ETag, sha("same"));
  EXPECT_EQ(adopted.ContentHash, sha("same"));
  EXPECT_EQ(adopted.RemoteKey, "site/same.txt");
  const Object uploaded = store_->GetObject("b1", "docs/new.txt").value();
  EXPECT_EQ(uploaded.ETag, sha("new")) << "the put's ETag in normal form";
  EXPECT_EQ(uploaded.ContentHash, sha("new"));

  // Nothing changed: both are skipped, their records returned as stored.
  auto again = push(mem, binding_);
  ASSERT_TRUE(again.status.has_value()) << errText(again.status);
  EXPECT_EQ(again.result.Skipped, 2);
  EXPECT_EQ(mem.puts.size(), 1u);
  EXPECT_EQ(again.result.Objects, (std::vector<Object>{uploaded, adopted})) << "in collection order";
}

TEST_F(ManifestTest, RemoteChangedDuringPushIsAConflict) {
  project_.Write("docs/a.txt", "a");
  project_.Write("docs/b.txt", "b");
  MemManifestBlob mem;
  mem.beforeFetch = [&](int n) {
    if (n == 2) mem.objects["site/b.txt"] = "someone else's b";
  };
  auto out = push(mem, binding_);
  ASSERT_FALSE(out.status.has_value());
  EXPECT_EQ(out.status.error().Message(), "sync conflict: docs/b.txt");
  EXPECT_EQ(out.result.Uploaded, 2);
  EXPECT_EQ(objects(binding_).size(), 2u) << "the records already written stay";

}

TEST_F(ManifestTest, ForeignProtocolStopsBeforeAnythingIsCollected) {
  // A kind that collecting would refuse shows that the check comes first.
  Binding odd = addBinding("odd", "x", "@home/docs", "site");
  struct Case {
    std::string protocol;
    int version;
    std::string hash;
    bool ok;
  } cases[] = {
      {"daz-odev-ezaz", 1, " SHA256 ", true},
      {"other", 1, "sha256", false},
      {"daz-odev-ezaz", 2, "sha256", false},
      {"daz-odev-ezaz", 1, "md5", false},
  };
  for (const auto& c : cases) {
    MemManifestBlob mem;
    mem.info.Protocol = c.protocol;
    mem.info.Version = c.version;
    mem.info.Hash = c.hash;
    auto pushed = push(mem, odd);
    auto pulled = pull(mem, odd);
    ASSERT_FALSE(pushed.status.has_value());
    const std::string want = c.ok ? "invalid sync binding" : "unsupported sync protocol";
    EXPECT_EQ(pushed.status.error().Message(), want) << c.protocol << c.version << c.hash;
    if (!c.ok) {
      EXPECT_EQ(mem.ensures, 0);
      EXPECT_EQ(mem.fetches, 0);
      ASSERT_FALSE(pulled.status.has_value());
      EXPECT_EQ(pulled.status.error().Message(), want);
    }
  }
}

TEST_F(ManifestTest, PullSkipsMatchingFilesWithoutAGet) {
  project_.Write("docs/same.txt", "same");
  project_.Write("docs/tracked.txt", "old");
  ASSERT_TRUE(store_
                  ->UpsertObject({.BindingID = "b1", .Path = "docs/tracked.txt", .RemoteKey = "site/tracked.txt",
                                  .ETag = sha("old"), .ContentHash = sha("old"), .Size = 3,
                                  .LastPush = base::Time::Date(2025, 1, 1)})
                  .has_value());
  MemManifestBlob mem;
  mem.objects["site/same.txt"] = "same";
  mem.objects["site/tracked.txt"] = "newer";
  mem.objects["site/fresh/x.txt"] = "x";
  auto out = pull(mem, binding_);
  ASSERT_TRUE(out.status.has_value()) << errText(out.status);
  EXPECT_EQ(out.result.Skipped, 1);
  EXPECT_EQ(out.result.Downloaded, 2);
  EXPECT_EQ(mem.gets, (std::vector<std::string>{"site/fresh/x.txt", "site/tracked.txt"}));
  EXPECT_EQ(testing::ReadFile(project_.Path("docs/tracked.txt")), "newer");
  EXPECT_EQ(testing::ReadFile(project_.Path("docs/fresh/x.txt")), "x");
  const Object t = store_->GetObject("b1", "docs/tracked.txt").value();
  EXPECT_EQ(t.ContentHash, sha("newer"));
  EXPECT_EQ(t.ETag, sha("newer")) << "the manifest's hash";
  EXPECT_EQ(t.LastPush, base::Time::Date(2025, 1, 1));
  // The untracked match is counted, not recorded.
  EXPECT_TRUE(store_->GetObject("b1", "docs/same.txt").error().Is(ErrObjectNotFound));

  // A second pull gets nothing.
  mem.gets.clear();
  auto again = pull(mem, binding_);
  ASSERT_TRUE(again.status.has_value()) << errText(again.status);
  EXPECT_EQ(again.result.Skipped, 3);
  EXPECT_TRUE(mem.gets.empty());
}

TEST_F(ManifestTest, PullConflictAndUntrackedRefusal) {
  MemManifestBlob mem;
  mem.objects["site/a.txt"] = "a";
  mem.beforeFetch = [&](int n) {
    if (n == 2) mem.objects["site/a.txt"] = "changed after the download";
  };
  auto out = pull(mem, binding_);
  ASSERT_FALSE(out.status.has_value());
  EXPECT_EQ(out.status.error().Message(), "sync conflict: docs/a.txt");
  EXPECT_EQ(testing::ReadFile(project_.Path("docs/a.txt")), "a") << "the file written stays";
  EXPECT_EQ(objects(binding_).size(), 1u);

  mem.beforeFetch = nullptr;
  mem.objects["site/b.txt"] = "b";
  project_.Write("docs/b.txt", "mine");
  mem.gets.clear();
  auto refused = pull(mem, binding_);
  ASSERT_FALSE(refused.status.has_value());
  EXPECT_EQ(refused.status.error().Message(), "destination already exists: docs/b.txt");
  EXPECT_TRUE(mem.gets.empty());
  EXPECT_EQ(testing::ReadFile(project_.Path("docs/b.txt")), "mine");
}

}  // namespace
}  // namespace zar::remotes::synctest
