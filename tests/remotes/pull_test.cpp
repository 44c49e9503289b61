// Pull on the listing road: which keys belong to the binding, skips and replacements,
// the refusal of untracked local files, the recorded times and ETags, and writes that
// leave a target whole when they fail.
#include "remotes/pull.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "files/index/errors.h"
#include "sync_fixture.h"

namespace zar::remotes::synctest {
namespace {

std::vector<std::string> pathsOf(const std::vector<Object>& objs) {
  std::vector<std::string> out;
  for (const auto& o : objs) out.push_back(o.Path);
  return out;
}

// The names in a folder that start a temporary file of pull.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& n : base::ReadDirNames(dir).value_or(std::vector<std::string>{})) {
    if (isSyncTemp(n)) out.push_back(n);
  }
  return out;
}

class PullTest : public SyncTest {
 protected:
  // Pulls n objects of mem into a folder where every tenth is already here and tracked,
  // and checks that each file is in place with its bytes, reported in plan order beside
  // the skips, and recorded, with no temporary file left beside them.
  void pullsInPlanOrderBesideSkips(MemBlob& mem, int n) {
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "site/f%03d.txt", i);
      keys.push_back(name);
      mem.objects[name] = "bytes of " + std::to_string(i);
    }
    MemBlob everyTenth;
    for (size_t i = 0; i < keys.size(); i += 10) everyTenth.objects[keys[i]] = mem.objects[keys[i]];
    ASSERT_TRUE(pull(everyTenth, binding_).status.has_value());

    ProgressLog log;
    auto out = pull(mem, binding_, &log);
    ASSERT_TRUE(out.status.has_value()) << errText(out.status);
    const int64_t tracked = static_cast<int64_t>(everyTenth.objects.size());
    EXPECT_EQ(out.result.Downloaded, n - tracked);
    EXPECT_EQ(out.result.Skipped, tracked);
    ASSERT_EQ(log.calls.size(), keys.size() + 2);
    int64_t downloaded = 0, skipped = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      (i % 10 == 0 ? skipped : downloaded)++;
      EXPECT_EQ(log.calls[i + 2], std::to_string(i + 1) + "/" + std::to_string(n) + " docs/" + keys[i].substr(5) +
                                      " " + std::to_string(downloaded) + "/" + std::to_string(skipped));
      EXPECT_EQ(testing::ReadFile(project_.Path("docs/" + keys[i].substr(5))), mem.objects[keys[i]]);
    }
    EXPECT_EQ(objects(binding_).size(), keys.size());
    EXPECT_EQ(pathsOf(out.result.Objects), pathsOf(objects(binding_)));
    EXPECT_TRUE(temporaries(project_.Path("docs")).empty());
  }
};

TEST_F(PullTest, NothingUnderThePrefix) {
  remoteDir_.Write("elsewhere/a.txt", "a");
  auto f = folder();
  for (int round = 0; round < 2; ++round) {
    ProgressLog log;
    auto out = pull(*f, binding_, &log);
    ASSERT_TRUE(out.status.has_value()) << errText(out.status);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"0/0  0/0", "0/0  0/0"}));
    EXPECT_EQ(out.result.Downloaded, 0);
    EXPECT_EQ(out.result.Skipped, 0);
    EXPECT_TRUE(out.result.Objects.empty());
  }
  EXPECT_FALSE(base::Exists(project_.Path("docs")));
}

TEST_F(PullTest, KeysOutsideTheBindingAreIgnored) {
  MemBlob mem;
  for (const char* k : {"site/a.txt", "other/a.txt", "site2/b.txt", "site", "site//c.txt", "site/./d.txt",
                        "site/../e.txt", "site/x/../f.txt"}) {
    mem.objects[k] = k;
  }
  auto out = pull(mem, binding_);
  ASSERT_TRUE(out.status.has_value()) << errText(out.status);
  EXPECT_EQ(pathsOf(out.result.Objects), (std::vector<std::string>{"docs/a.txt"}));
  EXPECT_EQ(mem.gets, (std::vector<std::string>{"site/a.txt"}));
  EXPECT_EQ(testing::ReadFile(project_.Path("docs/a.txt")), "site/a.txt");

  // A file binding takes prefix/name and nothing else.
  Binding file = addBinding("f", "file", "@home/notes/todo.txt", "keep");
  MemBlob files;
  for (const char* k : {"keep/todo.txt", "keep/x/todo.txt", "keep/other.txt", "todo.txt"}) files.objects[k] = k;
  auto one = pull(files, file);
  ASSERT_TRUE(one.status.has_value()) << errText(one.status);
  EXPECT_EQ(files.gets, (std::vector<std::string>{"keep/todo.txt"}));
  EXPECT_EQ(testing::ReadFile(project_.Path("notes/todo.txt")), "keep/todo.txt");
}

TEST_F(PullTest, TrackedFileSkippedUntilEditedLocally) {
  remoteDir_.Write("site/a.txt", "remote a");
  remoteDir_.Write("site/sub/b.txt", "remote b");
  auto f = folder();
  auto first = pull(*f, binding_);
  ASSERT_TRUE(first.status.has_value()) << errText(first.status);
  EXPECT_EQ(first.result.Downloaded, 2);
  EXPECT_EQ(testing::ReadFile(project_.Path("docs/sub/b.txt")), "remote b");

  Recording rec(*f);
  ProgressLog log;
  auto again = pull(rec, binding_, &log);
  ASSERT_TRUE(again.status.has_value()) << errText(again.status);
  EXPECT_EQ(again.result.Skipped, 2);
  EXPECT_TRUE(rec.gets.empty());
  EXPECT_EQ(again.result.Objects, first.result.Objects);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"0/0  0/0", "0/2  0/0", "1/2 docs/a.txt 0/1",
                                                 "2/2 docs/sub/b.txt 0/2"}));

  project_.Write("docs/a.txt", "edited!!");
  auto third = pull(rec, binding_);
  ASSERT_TRUE(third.status.has_value()) << errText(third.status);
  EXPECT_EQ(third.result.Downloaded, 1);
  EXPECT_EQ(third.result.Skipped, 1);
  EXPECT_EQ(rec.gets, (std::vector<std::string>{"site/a.txt"}));
  EXPECT_EQ(testing::ReadFile(project_.Path("docs/a.txt")), "remote a");
  EXPECT_TRUE(temporaries(project_.Path("docs")).empty());
}

TEST_F(PullTest, UntrackedLocalEntriesStopTheRunBeforeAnyDownload) {
  remoteDir_.Write("site/0.txt", "first in the listing");
  remoteDir_.Write("site/a.txt", "remote");
  struct Case {
    std::string make;  // what stands at docs/a.txt
    std::string want;
  } cases[] = {
      {"file", "destination already exists: docs/a.txt"},
      {"dir", "is a directory"},
      {"link", "not a regular file"},
  };
  auto f = folder();
  for (const auto& c : cases) {
    ASSERT_TRUE(base::RemoveAll(project_.Path("docs")).has_value());
    if (c.make == "file") project_.Write("docs/a.txt", "mine");
    if (c.make == "dir") {
      ASSERT_TRUE(base::MkdirAll(project_.Path("docs/a.txt")).has_value());
    }
    if (c.make == "link") {
      ASSERT_TRUE(base::MkdirAll(project_.Path("docs")).has_value());
      ASSERT_EQ(::symlink("/etc/passwd", project_.Path("docs/a.txt").c_str()), 0);
    }
    Recording rec(*f);
    auto out = pull(rec, binding_);
    ASSERT_FALSE(out.status.has_value()) << c.make;
    EXPECT_EQ(out.status.error().Message(), c.want);
    EXPECT_TRUE(rec.gets.empty()) << c.make;
    EXPECT_FALSE(base::Exists(project_.Path("docs/0.txt"))) << c.make;
    EXPECT_TRUE(objects(binding_).empty());
  }
  // The link is still there, untouched.
  auto last = pull(*f, binding_);
  ASSERT_FALSE(last.status.has_value());
  EXPECT_TRUE(last.status.error().Is(files::ErrNotRegular));
}

TEST_F(PullTest, LastPushOfNewAndTrackedObjects) {
  remoteDir_.Write("site/new.txt", "n");
  remoteDir_.Write("site/old.txt", "o2");
  project_.Write("docs/old.txt", "o1");
  const base::Time recorded = base::Time::Date(2025, 5, 5, 5, 5, 5);
  ASSERT_TRUE(store_
                  ->UpsertObject({.BindingID = "b1", .Path = "docs/old.txt", .RemoteKey = "site/old.txt",
                                  .ETag = "x", .ContentHash = base::Md5Hex("o1"), .Size = 2, .LastPush = recorded})
                  .has_value());
  const base::Time before = base::Time::Now();
  auto f = folder();
  auto out = pull(*f, binding_);
  const base::Time after = base::Time::Now();
  ASSERT_TRUE(out.status.has_value()) << errText(out.status);
  EXPECT_EQ(out.result.Downloaded, 2);
  const Object n = store_->GetObject("b1", "docs/new.txt").value();
  const Object o = store_->GetObject("b1", "docs/old.txt").value();
  EXPECT_FALSE(n.LastPush < before);
  EXPECT_FALSE(after < n.LastPush);
  EXPECT_EQ(o.LastPush, recorded);
  EXPECT_EQ(o.ETag, base::Md5Hex("o2"));
  EXPECT_EQ(testing::ReadFile(project_.Path("docs/old.txt")), "o2");
}

TEST_F(PullTest, ObjectListedWithoutETagGetsTheMd5OfItsBytes) {
  MemBlob mem;
  mem.objects["site/a.txt"] = "bytes";
  mem.etags["site/a.txt"] = "";
  mem.objects["site/b.txt"] = "more";
  mem.etags["site/b.txt"] = "  W/\"weak\" ";
  auto out = pull(mem, binding_);
  ASSERT_TRUE(out.status.has_value()) << errText(out.status);
  const Object a = store_->GetObject("b1", "docs/a.txt").value();
  EXPECT_EQ(a.ETag, base::Md5Hex("bytes"));
  EXPECT_EQ(a.ContentHash, base::Md5Hex("bytes"));
  EXPECT_EQ(a.Size, 5);
  EXPECT_EQ(store_->GetObject("b1", "docs/b.txt").value().ETag, "W/weak");
}

TEST_F(PullTest, FailedDownloadLeavesTheTrackedFileWhole) {
  MemBlob mem;
  mem.objects["site/a.txt"] = "version one";
  ASSERT_TRUE(pull(mem, binding_).status.has_value());
  mem.objects["site/a.txt"] = "version two, longer";
  mem.failGetAfter = 7;
  auto out = pull(mem, binding_);
  ASSERT_FALSE(out.status.has_value());
  EXPECT_EQ(out.status.error().Message(), "connection reset");
  EXPECT_EQ(testing::ReadFile(project_.Path("docs/a.txt")), "version one");
  EXPECT_TRUE(temporaries(project_.Path("docs")).empty());
  EXPECT_EQ(store_->GetObject("b1", "docs/a.txt").value().ContentHash, base::Md5Hex("version one"));
}

TEST_F(PullTest, LargeDownloadCutWhileItsHashingFollowsLeavesTheTrackedFileWhole) {
  // Cut once the hashing runs on its own thread, with buffers still waiting for it.
  std::string big((size_t{12} << 20) + 5, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 9);
  MemBlob mem;
  mem.objects["site/big.bin"] = "version one";
  ASSERT_TRUE(pull(mem, binding_).status.has_value());
  mem.objects["site/big.bin"] = big;
  mem.pieces = {(size_t{1} << 20) + 3, 7};
  mem.failGetAfter = int64_t{11} << 20;
  auto out = pull(mem, binding_);
  ASSERT_FALSE(out.status.has_value());
  EXPECT_EQ(out.status.error().Message(), "connection reset");
  EXPECT_EQ(testing::ReadFile(project_.Path("docs/big.bin")), "version one");
  EXPECT_TRUE(temporaries(project_.Path("docs")).empty());
  EXPECT_EQ(store_->GetObject("b1", "docs/big.bin").value().ContentHash, base::Md5Hex("version one"));

  mem.failGetAfter = -1;
  auto again = pull(mem, binding_);
  ASSERT_TRUE(again.status.has_value()) << errText(again.status);
  EXPECT_EQ(store_->GetObject("b1", "docs/big.bin").value().ContentHash, base::Md5Hex(big));
}

TEST_F(PullTest, ManyFilesArriveInPlanOrderBesideSkipsAndAFailureKeepsWhatCameBefore) {
  // Many files, every tenth one already here and tracked.
  MemBlob mem;
  ASSERT_NO_FATAL_FAILURE(pullsInPlanOrderBesideSkips(mem, 150));

  // A download that fails part-way: the ones received before it are in place and
  // recorded, nothing after it is, and no temporary file is left.
  class FailingAt final : public MemBlob {
   public:
    Status GetTo(const base::Context& ctx, std::string_view bucket, std::string_view key, Sink& sink) override {
      if (key == "site/c.txt") return Fail("connection reset");
      return MemBlob::GetTo(ctx, bucket, key, sink);
    }
  } failing;
  for (const char* k : {"site/a.txt", "site/b.txt", "site/c.txt", "site/d.txt"}) failing.objects[k] = k;
  auto cut = pull(failing, binding_);
  ASSERT_FALSE(cut.status.has_value());
  EXPECT_EQ(cut.status.error().Message(), "connection reset");
  EXPECT_EQ(testing::ReadFile(project_.Path("docs/b.txt")), "site/b.txt");
  EXPECT_TRUE(store_->GetObject("b1", "docs/b.txt").has_value());
  EXPECT_FALSE(base::Exists(project_.Path("docs/c.txt")));
  EXPECT_FALSE(base::Exists(project_.Path("docs/d.txt")));
  EXPECT_TRUE(temporaries(project_.Path("docs")).empty());
}

TEST_F(PullTest, FilesPutInPlaceWhileLaterDownloadsWaitKeepPlanOrder) {
  // A transport that lends its waits: received files go in place and are recorded during
  // the downloads after them, still in plan order beside the skips.
  MemBlob mem;
  mem.idles = true;
  ASSERT_NO_FATAL_FAILURE(pullsInPlanOrderBesideSkips(mem, 60));

  // A file whose path the user writes before it goes in place is refused there while
  // the next downloads go on; nothing after it goes in place.
  MemBlob late;
  late.idles = true;
  for (const char* k : {"site/a.txt", "site/b.txt", "site/c.txt", "site/d.txt"}) late.objects[k] = k;
  late.duringGet = [&](const std::string& key) {
    if (key == "site/b.txt") project_.Write("docs/b.txt", "written meanwhile");
  };
  auto cut = pull(late, binding_);
  ASSERT_FALSE(cut.status.has_value());
  EXPECT_EQ(cut.status.error().Message(), "destination already exists: docs/b.txt");
  EXPECT_EQ(pathsOf(cut.result.Objects), (std::vector<std::string>{"docs/a.txt"}));
  EXPECT_EQ(testing::ReadFile(project_.Path("docs/b.txt")), "written meanwhile");
  EXPECT_FALSE(base::Exists(project_.Path("docs/c.txt")));
  EXPECT_FALSE(base::Exists(project_.Path("docs/d.txt")));
  EXPECT_TRUE(temporaries(project_.Path("docs")).empty());
}

TEST_F(PullTest, AnObjectLargerThanListedIsReceivedWhole) {
  // Listed small, so held in memory, but it keeps coming past the held limit: the rest
  // goes to a file and the whole object arrives with its digest.
  std::string big((size_t{1} << 20) + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 11);
  MemBlob mem;
  mem.objects["site/grew.bin"] = big;
  mem.objects["site/small.txt"] = "small";
  mem.listedSizes["site/grew.bin"] = 10;
  auto out = pull(mem, binding_);
  ASSERT_TRUE(out.status.has_value()) << errText(out.status);
  EXPECT_EQ(testing::ReadFile(project_.Path("docs/grew.bin")), big);
  EXPECT_EQ(store_->GetObject("b1", "docs/grew.bin").value().ContentHash, base::Md5Hex(big));
  EXPECT_EQ(store_->GetObject("b1", "docs/grew.bin").value().Size, static_cast<int64_t>(big.size()));
  EXPECT_EQ(testing::ReadFile(project_.Path("docs/small.txt")), "small");
  EXPECT_TRUE(temporaries(project_.Path("docs")).empty());
}

TEST_F(PullTest, LargeDownloadsAreHashedWhateverTheirWrites) {
  // Past the size at which hashing moves beside the download: written in one go (the
  // memory adapter), in chunks (the folder adapter), and under SHA-256 (a manifest).
  std::string big((size_t{9} << 20) + 3, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  MemBlob mem;
  mem.objects["site/one.bin"] = big;
  auto one = pull(mem, binding_);
  ASSERT_TRUE(one.status.has_value()) << errText(one.status);
  EXPECT_EQ(store_->GetObject("b1", "docs/one.bin").value().ContentHash, base::Md5Hex(big));

  remoteDir_.Write("site/chunks.bin", big.substr(1));
  auto chunks = pull(*folder(), binding_);
  ASSERT_TRUE(chunks.status.has_value()) << errText(chunks.status);
  EXPECT_EQ(store_->GetObject("b1", "docs/chunks.bin").value().ContentHash, base::Md5Hex(big.substr(1)));
  EXPECT_EQ(testing::ReadFile(project_.Path("docs/chunks.bin")), big.substr(1));

  // Pieces of every size about the buffers the hashing thread takes them in: the
  // digest and the file are those of the bytes in their order.
  MemBlob pieces;
  pieces.pieces = {1, 4099, (size_t{1} << 20) + 1, 65536, size_t{3} << 20, (size_t{1} << 20) - 1};
  pieces.objects["site/pieces.bin"] = big.substr(3);
  auto odd = pull(pieces, binding_);
  ASSERT_TRUE(odd.status.has_value()) << errText(odd.status);
  EXPECT_EQ(store_->GetObject("b1", "docs/pieces.bin").value().ContentHash, base::Md5Hex(big.substr(3)));
  EXPECT_EQ(testing::ReadFile(project_.Path("docs/pieces.bin")), big.substr(3));

  MemManifestBlob manifest;
  manifest.objects["site/sha.bin"] = big.substr(2);
  auto sha = pull(manifest, binding_);
  ASSERT_TRUE(sha.status.has_value()) << errText(sha.status);
  EXPECT_EQ(store_->GetObject("b1", "docs/sha.bin").value().ContentHash, "sha256:" + base::Sha256Hex(big.substr(2)));
  EXPECT_TRUE(temporaries(project_.Path("docs")).empty());
}

TEST_F(PullTest, FileAppearingDuringTheDownloadIsKept) {
  MemBlob mem;
  mem.objects["site/a.txt"] = "remote";
  mem.duringGet = [&](const std::string&) { project_.Write("docs/a.txt", "written meanwhile"); };
  auto out = pull(mem, binding_);
  ASSERT_FALSE(out.status.has_value());
  EXPECT_EQ(out.status.error().Message(), "destination already exists: docs/a.txt");
  EXPECT_TRUE(out.status.error().Is(ErrDestinationExists));
  EXPECT_EQ(testing::ReadFile(project_.Path("docs/a.txt")), "written meanwhile");
  EXPECT_TRUE(temporaries(project_.Path("docs")).empty());
  EXPECT_TRUE(objects(binding_).empty());
}

TEST_F(PullTest, AFileAppearingBeforeAReceivedOneGoesInPlaceStopsTheRunThere) {
  // The user writes docs/b.txt while b is on its way, before it goes in place (which
  // happens while c downloads, or after): b is refused there, what came before it stays,
  // nothing after it goes in place, and no temporary file is left.
  MemBlob mem;
  for (const char* k : {"site/a.txt", "site/b.txt", "site/c.txt", "site/d.txt"}) mem.objects[k] = k;
  mem.duringGet = [&](const std::string& key) {
    if (key == "site/b.txt") project_.Write("docs/b.txt", "written meanwhile");
  };
  auto out = pull(mem, binding_);
  ASSERT_FALSE(out.status.has_value());
  EXPECT_EQ(out.status.error().Message(), "destination already exists: docs/b.txt");
  EXPECT_EQ(pathsOf(out.result.Objects), (std::vector<std::string>{"docs/a.txt"}));
  EXPECT_EQ(testing::ReadFile(project_.Path("docs/a.txt")), "site/a.txt");
  EXPECT_EQ(testing::ReadFile(project_.Path("docs/b.txt")), "written meanwhile");
  EXPECT_FALSE(base::Exists(project_.Path("docs/c.txt")));
  EXPECT_FALSE(base::Exists(project_.Path("docs/d.txt")));
  EXPECT_TRUE(temporaries(project_.Path("docs")).empty());
  EXPECT_EQ(pathsOf(objects(binding_)), (std::vector<std::string>{"docs/a.txt"}));
}

TEST_F(PullTest, KeysNeverLeadOutOfTheProject) {
  // A linked folder inside the bound one leads out: nothing is created there.
  testing::TempDir outside;
  ASSERT_TRUE(base::MkdirAll(project_.Path("docs")).has_value());
  ASSERT_EQ(::symlink(outside.Path().c_str(), project_.Path("docs/out").c_str()), 0);
  MemBlob mem;
  mem.objects["site/out/deep/x.txt"] = "x";
  auto out = pull(mem, binding_);
  ASSERT_FALSE(out.status.has_value());
  EXPECT_TRUE(out.status.error().Is(files::ErrPathEscapes)) << out.status.error().Message();
  EXPECT_EQ(out.status.error().Message(), "path escapes project root: docs/out/deep/x.txt");
  EXPECT_TRUE(base::ReadDirNames(outside.Path()).value().empty());
}

TEST_F(PullTest, AFolderSwappedForALinkDuringTheDownloadLeadsNowhereElse) {
  // The folder was checked before the bytes came; a link planted in its place meanwhile
  // must not take the file (a small one held in memory, a large one streamed) out.
  for (const size_t size : {size_t{10}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const std::string sub = "s" + std::to_string(size);
    testing::TempDir outside;
    ASSERT_TRUE(base::MkdirAll(project_.Path("docs/" + sub)).has_value());
    MemBlob mem;
    mem.objects["site/" + sub + "/x.txt"] = std::string(size, 'x');
    mem.duringGet = [&](const std::string&) {
      ASSERT_EQ(::rename(project_.Path("docs/" + sub).c_str(), project_.Path("docs/" + sub + ".kept").c_str()), 0);
      ASSERT_EQ(::symlink(outside.Path().c_str(), project_.Path("docs/" + sub).c_str()), 0);
    };
    (void)pull(mem, binding_);
    EXPECT_TRUE(base::ReadDirNames(outside.Path()).value().empty());
  }
}

TEST_F(PullTest, ProjectFoldersOnTheRemoteAreNeverWritten) {
  // A remote .zevarizov would be read as the settings of every command run inside the
  // bound folder: nothing is written for it, on either road, and the rest comes.
  const std::map<std::string, std::string> remote = {{"site/.zevarizov/config.toml", "[server]\n"},
                                                     {"site/sub/.zevarizov/x", "x"},
                                                     {"site/a.txt", "a"},
                                                     {"site/sub/b.txt", "b"},
                                                     {"site/sub/.zevarizovx/c.txt", "c"}};
  for (const auto& [k, v] : remote) remoteDir_.Write(k, v);
  MemManifestBlob manifest;
  manifest.objects = remote;
  auto f = folder();
  struct Case {
    const char* name;
    Blob* blob;
  } cases[] = {{"folder", f.get()}, {"manifest", &manifest}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir other{"zar-sync-other-"};
    auto out = pullIntoNew(other, *c.blob, binding_);
    ASSERT_TRUE(out.status.has_value()) << errText(out.status);
    EXPECT_EQ(pathsOf(out.result.Objects),
              (std::vector<std::string>{"docs/a.txt", "docs/sub/.zevarizovx/c.txt", "docs/sub/b.txt"}));
    EXPECT_FALSE(base::Exists(other.Path("docs/.zevarizov")));
    EXPECT_FALSE(base::Exists(other.Path("docs/sub/.zevarizov")));
    EXPECT_EQ(testing::ReadFile(other.Path("docs/sub/b.txt")), "b");
  }
}

}  // namespace
}  // namespace zar::remotes::synctest
