// Push on the stored-hash road against a folder remote: where files land and what is
// recorded, what a second push leaves alone, the put conditions, what a bound folder
// leaves out and what stops a run.
#include "remotes/push.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "sync_fixture.h"

namespace zar::remotes::synctest {
namespace {

// What md5sum says of a file.
std::string md5sumOf(const std::string& path) {
  FILE* p = ::popen(("md5sum '" + path + "'").c_str(), "r");
  char buf[64] = {};
  std::string out;
  if (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out = std::string(buf).substr(0, 32);
  if (p != nullptr) ::pclose(p);
  return out;
}

using PushTest = SyncTest;

TEST_F(PushTest, FilesLandUnderThePrefixWithTheirMd5) {
  project_.Write("docs/a/b.txt", "bee");
  project_.Write("docs/c.txt", "sea");
  auto f = folder();
  ProgressLog log;
  auto out = push(*f, binding_, &log);
  ASSERT_TRUE(out.status.has_value()) << errText(out.status);
  EXPECT_EQ(out.result.Uploaded, 2);
  EXPECT_EQ(out.result.Skipped, 0);
  EXPECT_EQ(testing::ReadFile(remoteDir_ / "site/a/b.txt"), "bee");
  EXPECT_EQ(testing::ReadFile(remoteDir_ / "site/c.txt"), "sea");
  EXPECT_EQ(log.calls, (std::vector<std::string>{"0/2  0/0", "1/2 docs/a/b.txt 1/0", "2/2 docs/c.txt 2/0"}));

  ASSERT_EQ(out.result.Objects.size(), 2u);
  EXPECT_EQ(out.result.Objects, objects(binding_));
  for (const Object& o : objects(binding_)) {
    const std::string remote_file = remoteDir_ / o.RemoteKey;
    EXPECT_EQ(o.ETag, md5sumOf(remote_file)) << o.Path;
    EXPECT_EQ(o.ContentHash, o.ETag) << o.Path;
    EXPECT_FALSE(o.LastPush.IsZero());
  }
  EXPECT_EQ(objects(binding_)[0].RemoteKey, "site/a/b.txt");
  EXPECT_EQ(objects(binding_)[0].Path, "docs/a/b.txt");

  // Unchanged bytes stay put, also once their times change.
  for (bool touched : {false, true}) {
    if (touched) {
      ASSERT_EQ(::utimes(project_.Path("docs/c.txt").c_str(), nullptr), 0);
    }
    Recording rec(*f);
    auto again = push(rec, binding_);
    ASSERT_TRUE(again.status.has_value()) << errText(again.status);
    EXPECT_EQ(again.result.Uploaded, 0) << touched;
    EXPECT_EQ(again.result.Skipped, 2) << touched;
    EXPECT_TRUE(rec.puts.empty()) << touched;
    EXPECT_EQ(again.result.Objects, out.result.Objects) << touched;
  }
}

TEST_F(PushTest, EmptyFolderReportsOnceAndReturnsNothing) {
  ASSERT_TRUE(base::MkdirAll(project_.Path("docs")).has_value());
  auto f = folder();
  ProgressLog log;
  auto out = push(*f, binding_, &log);
  ASSERT_TRUE(out.status.has_value()) << errText(out.status);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"0/0  0/0"}));
  EXPECT_EQ(json::Encode(out.result).value(), R"({"uploaded":0,"skipped":0,"objects":[]})");
}

TEST_F(PushTest, PutConditionsFollowTheRecord) {
  project_.Write("docs/a.txt", "aaaa");
  auto f = folder();
  Recording rec(*f);
  ASSERT_TRUE(push(rec, binding_).status.has_value());
  ASSERT_EQ(rec.puts.size(), 1u);
  EXPECT_EQ(rec.puts[0].cond, (PutCond{.IfNoneMatch = "*"}));
  const Object first = objects(binding_).at(0);

  // One byte changed at the same size.
  project_.Write("docs/a.txt", "aaab");
  ASSERT_TRUE(push(rec, binding_).status.has_value());
  ASSERT_EQ(rec.puts.size(), 2u);
  EXPECT_EQ(rec.puts[1].cond, (PutCond{.IfMatch = first.ETag}));
  EXPECT_EQ(objects(binding_).at(0).ID, first.ID);
  EXPECT_EQ(testing::ReadFile(remoteDir_ / "site/a.txt"), "aaab");

  // A record without ETag states nothing.
  Object o = objects(binding_).at(0);
  o.ETag = "";
  ASSERT_TRUE(store_->UpsertObject(o).has_value());
  project_.Write("docs/a.txt", "cccc");
  ASSERT_TRUE(push(rec, binding_).status.has_value());
  ASSERT_EQ(rec.puts.size(), 3u);
  EXPECT_EQ(rec.puts[2].cond, PutCond{});

  // A record whose hash is empty or does not parse uploads the same bytes every time.
  rec.listedETags["site/a.txt"] = "\"quoted\"";
  for (const std::string& hash : std::vector<std::string>{"", "md5:nothex", "sha1:" + std::string(40, '0')}) {
    for (int round = 0; round < 2; ++round) {
      Object r = objects(binding_).at(0);
      r.ETag = "\"quoted\"";
      r.ContentHash = hash;
      ASSERT_TRUE(store_->UpsertObject(r).has_value());
      const size_t before = rec.puts.size();
      auto out = push(rec, binding_);
      ASSERT_TRUE(out.status.has_value()) << errText(out.status);
      ASSERT_EQ(rec.puts.size(), before + 1) << hash;
      EXPECT_EQ(rec.puts.back().cond, (PutCond{.IfMatch = "quoted"})) << hash;
      EXPECT_EQ(out.result.Uploaded, 1) << hash;
    }
  }
}

TEST_F(PushTest, FolderLeavesOutLinksPipesDevicesAndTemporaries) {
  project_.Write("docs/a.txt", "a");
  project_.Write("docs/.hidden/h.txt", "h");
  project_.Write("docs/.zar-sync-0011223344556677", "a pull killed half-way");
  project_.Write("elsewhere.txt", "outside");
  ASSERT_EQ(::symlink(project_.Path("elsewhere.txt").c_str(), project_.Path("docs/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(project_.Path("").c_str(), project_.Path("docs/linkdir").c_str()), 0);
  ASSERT_EQ(::mkfifo(project_.Path("docs/pipe").c_str(), 0644), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::mknod(project_.Path("docs/null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
  }
  auto f = folder();
  auto out = push(*f, binding_);
  ASSERT_TRUE(out.status.has_value()) << errText(out.status);
  std::vector<std::string> paths;
  for (const Object& o : out.result.Objects) paths.push_back(o.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"docs/.hidden/h.txt", "docs/a.txt"}));
}

TEST_F(PushTest, NestedProjectFoldersAreNeverUploaded) {
  // A project inside the bound folder keeps its listener keys and sync credentials in
  // its own .zevarizov: passed over on both roads, and said so once.
  project_.Write("docs/a.txt", "a");
  project_.Write("docs/sub/.zevarizov/config.toml", "[sync]\nsecret = 1\n");
  project_.Write("docs/sub/.zevarizov/db/x", "x");
  project_.Write("docs/deep/er/.zevarizov/k", "k");
  project_.Write("docs/sub/.zevarizovx/kept.txt", "kept");
  auto f = folder();
  MemManifestBlob manifest;
  for (Blob* blob : std::initializer_list<Blob*>{f.get(), &manifest}) {
    const Binding b = addBinding(blob == f.get() ? "plain" : "manifest", "folder", "@home/docs", "site");
    auto out = push(*blob, b);
    ASSERT_TRUE(out.status.has_value()) << errText(out.status);
    std::vector<std::string> paths;
    for (const Object& o : out.result.Objects) paths.push_back(o.Path);
    EXPECT_EQ(paths, (std::vector<std::string>{"docs/a.txt", "docs/sub/.zevarizovx/kept.txt"}));
    EXPECT_EQ(out.result.PassedOver, (std::vector<std::string>{"docs/deep/er/.zevarizov", "docs/sub/.zevarizov"}));
  }
  EXPECT_FALSE(base::Exists(remoteDir_.Path("site/sub/.zevarizov")));
  EXPECT_TRUE(base::Exists(remoteDir_.Path("site/sub/.zevarizovx/kept.txt")));
  for (const auto& [key, _] : manifest.objects) EXPECT_EQ(key.find("/.zevarizov/"), std::string::npos) << key;
}

TEST_F(PushTest, RemoteChangesOfAFolderRemoteArePulledAndNeverPushedOver) {
  auto f = folder();
  remoteChangesAreNoticed(*f, [&](const std::string& key, const std::string& bytes) { remoteDir_.Write(key, bytes); });
}

TEST_F(PushTest, RefusedBindings) {
  project_.Write("docs/real.txt", "r");
  ASSERT_EQ(::symlink(project_.Path("docs/real.txt").c_str(), project_.Path("docs/link.txt").c_str()), 0);
  struct Case {
    std::string kind, path, want;
  } cases[] = {
      {"file", "@home/docs/link.txt", "not a regular file"},
      {"file", "@home/docs", "not a regular file"},
      {"file", "@home/docs/none.txt", "no such file or directory"},
      {"folder", "@home/none", "no such file or directory"},
      {"folder", "@home/.zevarizov", "path is reserved by zar"},
      {"folder", "@home", "the project root itself cannot be changed"},
      {"x", "@home/docs", "invalid sync binding"},
  };
  auto f = folder();
  int n = 0;
  for (const auto& c : cases) {
    Binding b = addBinding("x" + std::to_string(n++), c.kind, c.path, "");
    auto out = push(*f, b);
    ASSERT_FALSE(out.status.has_value()) << c.kind << " " << c.path;
    EXPECT_NE(out.status.error().Message().find(c.want), std::string::npos)
        << c.path << ": " << out.status.error().Message();
    EXPECT_EQ(out.result.Uploaded, 0);
  }
  // A file binding on a regular file puts it at prefix/name.
  Binding file = addBinding("file", "file", "@home/docs/real.txt", "one/");
  auto out = push(*f, file);
  ASSERT_TRUE(out.status.has_value()) << errText(out.status);
  EXPECT_EQ(testing::ReadFile(remoteDir_ / "one/real.txt"), "r");
}

TEST_F(PushTest, CancelBetweenFilesKeepsWhatWasDone) {
  project_.Write("docs/a.txt", "a");
  project_.Write("docs/b.txt", "b");
  project_.Write("docs/c.txt", "c");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto f = folder();
  ProgressFunc progress = [&, c = cancel](int64_t done, int64_t, std::string_view, int64_t, int64_t) {
    if (done == 1) c();
  };
  auto out = PushReport(ctx, *store_, project_.Path(), *f, progress, binding_, remote_);
  ASSERT_FALSE(out.status.has_value());
  EXPECT_EQ(out.status.error().Message(), "context canceled");
  EXPECT_EQ(out.result.Uploaded, 1);
  ASSERT_EQ(out.result.Objects.size(), 1u);
  EXPECT_EQ(out.result.Objects, objects(binding_));
  EXPECT_FALSE(base::Exists(remoteDir_ / "site/b.txt"));
}

TEST_F(PushTest, AdapterErrorsEndTheRun) {
  project_.Write("docs/a.txt", "a");
  project_.Write("docs/b.txt", "b");
  auto f = folder();
  // A folder where the second file's key must go: its put fails, the first stays recorded.
  ASSERT_TRUE(base::MkdirAll(remoteDir_ / "site/b.txt").has_value());
  auto out = push(*f, binding_);
  ASSERT_FALSE(out.status.has_value());
  EXPECT_EQ(out.result.Uploaded, 1);
  EXPECT_EQ(objects(binding_).size(), 1u);
  EXPECT_EQ(base::ReadDirNames(remoteDir_ / "site").value(), (std::vector<std::string>{"a.txt", "b.txt"}));
}

}  // namespace
}  // namespace zar::remotes::synctest
