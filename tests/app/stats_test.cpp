// The statistics room: the disk cache by identity, the stale copy during scans, the
// exclusions, the coalescing background rebuild, the start-up warm-up, and the media
// folder cache behind the media listing.
#include "app/stats/project_stats.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/fsutil.h"
#include "files/query/media_library.h"
#include "files/scan/scanner.h"
#include "project_fixture.h"
#include "app/index/file_index.h"
#include "app/reads/project_reads.h"
#include "app/trash/project_trash.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

class StatsRoomTest : public ProjectTest {
 protected:
  std::string CacheDir() { return base::Join(root_, ".zevarizov", "cache", "stats"); }
  std::string FolderCacheDir() { return base::Join(root_, ".zevarizov", "cache", "media-folders"); }
  size_t CacheFiles() { return FilesIn(CacheDir()); }
  size_t FolderCacheFiles() { return FilesIn(FolderCacheDir()); }
  static size_t FilesIn(const std::string& dir) {
    auto names = base::ReadDirNames(dir);
    return names ? names->size() : 0;
  }
  // A finished home scan with the rebuild it asked for also finished, so nothing of the
  // statistics runs behind the test.
  static void ScanSettled(Engine& e) {
    auto scanned = e.Index().ScanVolumeWithOptions(base::Context::Background(), "home");
    ASSERT_TRUE(scanned.second.has_value()) << scanned.second.error().Message();
    e.Stats().waitStatsRebuildIdle();
  }
  void WriteMedia() {
    WriteFile(base::Join(root_, "img/p.jpg"), "x");
    WriteFile(base::Join(root_, "img/q.png"), "yy");
    WriteFile(base::Join(root_, "music/s.mp3"), "zzz");
    WriteFile(base::Join(root_, "notes.md"), "text\n");
  }
};

TEST_F(StatsRoomTest, ComputesCachesAndSharesIdentityAcrossExclusionOrder) {
  WriteFile(base::Join(root_, "a.md"), "alpha\n");
  WriteFile(base::Join(root_, "img/p.jpg"), "not really a jpeg");
  Engine& e = Open();
  auto s = e.Stats().stats(base::Context::Background(), {}, false);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Files, 2);
  auto id = e.Stats().statsCacheIdentityAll({});
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 64u);

  auto ab = e.Stats().statsCacheIdentityAll({"a", "b"});
  auto ba = e.Stats().statsCacheIdentityAll({"b", "a"});
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  EXPECT_NE(*ab, *id);

  // A file stored for another identity is a miss.
  ASSERT_TRUE(base::WriteFileAtomic(statsCachePath(root_, "f00"), R"({"identity":"other","stats":{}})").has_value());
  auto foreign = loadCachedStats(root_, "f00");
  ASSERT_TRUE(foreign.has_value());
  EXPECT_FALSE(foreign->has_value());
}

TEST_F(StatsRoomTest, WritingOneIdentityRemovesTheOthers) {
  stats::Statistics s;
  ASSERT_TRUE(persistCachedStats(root_, "aaa", s).has_value());
  ASSERT_TRUE(persistCachedStats(root_, "bbb", s).has_value());
  EXPECT_EQ(CacheFiles(), 1u);
  EXPECT_TRUE(base::Exists(statsCachePath(root_, "bbb")));
  auto hit = loadCachedStats(root_, "bbb");
  ASSERT_TRUE(hit.has_value());
  EXPECT_TRUE(hit->has_value());
  // Another writer's temporary survives until it is old; then it goes too.
  const std::string fresh = base::Join(CacheDir(), ".ccc.json.1234.tmp");
  const std::string old = base::Join(CacheDir(), ".ddd.json.5678.tmp");
  WriteFile(fresh, "{}");
  WriteFile(old, "{}");
  struct timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  ASSERT_TRUE(persistCachedStats(root_, "eee", s).has_value());
  EXPECT_TRUE(base::Exists(fresh));
  EXPECT_FALSE(base::Exists(old));
}

TEST_F(StatsRoomTest, AnExclusionKeepsTheWholeProjectFileOfTheSameIndexState) {
  WriteFile(base::Join(root_, "a.md"), "alpha\n");
  WriteFile(base::Join(root_, "b.md"), "beta\n");
  Engine& e = Open();
  ScanSettled(e);
  const auto bg = base::Context::Background();
  ASSERT_TRUE(e.Stats().stats(bg, {}, false).has_value());
  auto whole = e.Stats().statsCacheIdentityAll({});
  ASSERT_TRUE(whole.has_value());
  ASSERT_TRUE(base::Exists(statsCachePath(root_, *whole)));

  ASSERT_TRUE(e.Stats().stats(bg, {"media"}, false).has_value());
  auto excluded = e.Stats().statsCacheIdentityAll({"media"});
  ASSERT_TRUE(excluded.has_value());
  // The plain request is still answered from its file, not computed again.
  EXPECT_TRUE(base::Exists(statsCachePath(root_, *whole)));
  EXPECT_TRUE(base::Exists(statsCachePath(root_, *excluded)));
  auto hit = loadCachedStats(root_, *whole);
  ASSERT_TRUE(hit.has_value());
  EXPECT_TRUE(hit->has_value());

  // Once the index moves on, the files of the earlier state go.
  auto [items, st] = e.Trash().Trash(bg, {"b.md"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_TRUE(e.Stats().stats(bg, {"media"}, false).has_value());
  EXPECT_FALSE(base::Exists(statsCachePath(root_, *whole)));
  EXPECT_FALSE(base::Exists(statsCachePath(root_, *excluded)));
  EXPECT_EQ(CacheFiles(), 1u);
}

TEST_F(StatsRoomTest, MediaKindsAndFormatsComeFromTheStatistics) {
  WriteFile(base::Join(root_, "img/p.jpg"), "x");
  WriteFile(base::Join(root_, "img/q.png"), "yy");
  Engine& e = Open();
  files::MediaOpts opts;
  opts.Kind = "sounds";
  auto sounds = e.Reads().Media(base::Context::Background(), opts);
  ASSERT_TRUE(sounds.has_value()) << sounds.error().Message();
  ASSERT_EQ(sounds->Kinds.size(), 4u);
  EXPECT_EQ(sounds->Kinds[0].ID, "image");
  EXPECT_EQ(sounds->Kinds[0].Files, 2);
  EXPECT_EQ(sounds->Kinds[0].Bytes, 3);
  EXPECT_EQ(sounds->Kinds[2].Files, 0);
  opts.Kind = "image";
  auto images = e.Reads().Media(base::Context::Background(), opts);
  ASSERT_TRUE(images.has_value());
  ASSERT_EQ(images->Formats.size(), 2u);
  EXPECT_EQ(images->Formats[0].ID, "jpeg");
  EXPECT_EQ(images->Formats[1].ID, "png");
}

TEST_F(StatsRoomTest, NothingStartsAfterClose) {
  Engine& e = Open();
  ProjectStats& st = e.Stats();
  ASSERT_TRUE(e.Close().has_value());
  const uint64_t before = st.rebuildRuns();
  st.scheduleStatsRebuild();
  st.WarmStatsCache();
  st.waitStatsRebuildIdle();
  EXPECT_EQ(st.rebuildRuns(), before);
}

// Holds every rebuild run at its start until released.
class RunGate {
 public:
  void Enter() {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [this] { return open_; });
  }
  bool WaitEntered(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Entered() {
    std::lock_guard lk(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

TEST_F(StatsRoomTest, RequestsDuringARunLeadToExactlyOneMoreRun) {
  WriteFile(base::Join(root_, "a.md"), "alpha\n");
  Engine& e = Open();
  ProjectStats& st = e.Stats();
  // The scan asks for a rebuild of its own; counting starts once that one is over.
  ScanSettled(e);
  const uint64_t before = st.rebuildRuns();

  RunGate gate;
  st.setRebuildRunHook([&gate] { gate.Enter(); });
  st.scheduleStatsRebuild();
  const bool held = gate.WaitEntered(1);
  if (held) {
    for (int i = 0; i < 3; ++i) st.scheduleStatsRebuild();
  }
  gate.Open();
  st.waitStatsRebuildIdle();
  st.setRebuildRunHook(nullptr);
  ASSERT_TRUE(held);
  EXPECT_EQ(gate.Entered(), 2);
  EXPECT_EQ(st.rebuildRuns() - before, 2u);
}

// Close cancels the rebuild in progress; a command that closes right after its scan
// must not wait for a whole computation (nor hold every record in memory for it).
TEST_F(StatsRoomTest, CancelledRebuildComputesNothing) {
  WriteFile(base::Join(root_, "a.md"), "alpha\n");
  Engine& e = Open();
  ProjectStats& st = e.Stats();
  ScanSettled(e);
  ASSERT_TRUE(base::RemoveAll(CacheDir()).has_value());
  const uint64_t before = st.rebuildRuns();
  st.setRebuildRunHook([&st] { st.stopStatsRebuilds(); });
  st.WarmStatsCache();
  st.waitStatsRebuildIdle();
  st.setRebuildRunHook(nullptr);
  EXPECT_EQ(st.rebuildRuns(), before + 1);
  EXPECT_EQ(CacheFiles(), 0u);
}

TEST_F(StatsRoomTest, WarmUpRebuildsOnlyWithoutTheCurrentFile) {
  WriteFile(base::Join(root_, "a.md"), "alpha\n");
  Engine& e = Open();
  ProjectStats& st = e.Stats();
  ScanSettled(e);
  auto id = st.statsCacheIdentityAll({});
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(base::Exists(statsCachePath(root_, *id)));

  const uint64_t before = st.rebuildRuns();
  st.WarmStatsCache();
  st.waitStatsRebuildIdle();
  EXPECT_EQ(st.rebuildRuns(), before);

  ASSERT_TRUE(base::RemoveAll(CacheDir()).has_value());
  st.WarmStatsCache();
  st.waitStatsRebuildIdle();
  EXPECT_EQ(st.rebuildRuns(), before + 1);
  EXPECT_TRUE(base::Exists(statsCachePath(root_, *id)));
}

TEST_F(StatsRoomTest, MediaListingKindsFormatsAndBody) {
  WriteMedia();
  Engine& e = Open();
  ScanSettled(e);
  struct Case {
    std::string kind, ext;
    std::vector<std::string> formats;
    std::vector<std::string> folders;
    int total;
  };
  const Case cases[] = {
      {"image", "", {"jpeg", "png"}, {"img"}, 2},
      {"", "", {"jpeg", "png"}, {"img"}, 2},     // no kind asks for images
      {"image", "png", {"png"}, {"img"}, 1},     // a format narrows the kind
      {"image", "mp3", {}, {"music"}, 1},        // a format of another kind lists its own files
      {"image", "nonesuch", {}, {}, 0},          // no format: an empty body, no error
      {"sounds", "", {}, {}, 0},                 // no kind: the counts alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + "/" + c.ext);
    files::MediaOpts opts;
    opts.Kind = c.kind;
    opts.Ext = c.ext;
    auto got = e.Reads().Media(base::Context::Background(), opts);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(got->Kinds.size(), 4u);
    EXPECT_EQ(got->Kinds[0].Files, 2);
    EXPECT_EQ(got->Kinds[2].Files, 1);
    std::vector<std::string> formats, folders;
    for (const auto& f : got->Formats) formats.push_back(f.ID);
    for (const auto& d : got->Folders) folders.push_back(d.Path);
    EXPECT_EQ(formats, c.formats);
    EXPECT_EQ(folders, c.folders);
    EXPECT_EQ(got->TotalFiles, c.total);
    EXPECT_EQ(static_cast<int>(got->Files.size()), c.total);
  }
}

TEST_F(StatsRoomTest, MediaFolderEntriesAreSharedByPageOptionsNotByQuery) {
  WriteMedia();
  Engine& e = Open();
  ScanSettled(e);
  // The rebuild after the scan warmed the default list of each of the four kinds.
  EXPECT_EQ(FolderCacheFiles(), 4u);

  auto media = [&](auto&& tweak) {
    files::MediaOpts opts;
    opts.Kind = "image";
    tweak(opts);
    auto got = e.Reads().Media(base::Context::Background(), opts);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
  };
  media([](files::MediaOpts&) {});
  media([](files::MediaOpts& o) { o.Offset = 1; });
  media([](files::MediaOpts& o) {
    o.Sort = "size";
    o.Order = "desc";
  });
  media([](files::MediaOpts& o) { o.Folder = "img"; });
  EXPECT_EQ(FolderCacheFiles(), 4u);
  media([](files::MediaOpts& o) { o.Query = "p"; });
  EXPECT_EQ(FolderCacheFiles(), 5u);
}

TEST_F(StatsRoomTest, MediaFolderCacheReadsDiskAndIsClearedByAScan) {
  WriteMedia();
  Engine* e = &Open();
  ScanSettled(*e);
  files::MediaOpts opts;
  opts.Kind = "image";
  const auto filter = files::mediaExtensions("image");
  auto id = mediaFolderCacheIdentity(*Shared(), filter, opts);
  ASSERT_TRUE(id.has_value());
  const std::string path = mediaFolderCachePath(root_, *id);
  ASSERT_TRUE(base::Exists(path));

  // A fresh engine has nothing in memory: the list comes from the file.
  ASSERT_TRUE(e->Close().has_value());
  e = &Open();
  const std::string planted = R"({"identity":")" + *id + R"(","folders":[{"name":"x","path":"x","files":9,"bytes":9}]})";
  ASSERT_TRUE(base::WriteFileAtomic(path, planted).has_value());
  auto got = e->Stats().cachedMediaFolders(*Shared(), filter, opts);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Path, "x");

  // A file of another identity is a miss and is written over.
  files::MediaOpts videos;
  videos.Kind = "video";
  const auto video_filter = files::mediaExtensions("video");
  auto vid = mediaFolderCacheIdentity(*Shared(), video_filter, videos);
  ASSERT_TRUE(vid.has_value());
  ASSERT_TRUE(base::WriteFileAtomic(mediaFolderCachePath(root_, *vid), planted).has_value());
  got = e->Stats().cachedMediaFolders(*Shared(), video_filter, videos);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  // An empty list is an entry like any other.
  auto stored = loadCachedMediaFolders(root_, *vid);
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->has_value());
  EXPECT_TRUE((*stored)->empty());

  // A scan drops memory and files; the rebuild after it warms the four kinds again.
  ScanSettled(*e);
  EXPECT_EQ(FolderCacheFiles(), 4u);
  EXPECT_FALSE(base::Exists(path));
  got = e->Stats().cachedMediaFolders(*Shared(), filter, opts);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Path, "img");
  EXPECT_EQ((*got)[0].Files, 2);
}

}  // namespace
}  // namespace zar::app
