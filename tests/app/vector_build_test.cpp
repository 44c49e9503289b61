// Full vector index builds: the walk and its counts, skipping what still matches, the
// workers, the refusals, stop and close with the building marker, and which indexes a
// server start resumes.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "../support/crash_child.h"
#include "../support/png.h"
#include "app/errors.h"
#include "app/vectors/project_vectors.h"
#include "base/sqlite.h"
#include "applog/log.h"
#include "embed/builtin.h"
#include "media/image.h"
#include "project/project.h"
#include "project_fixture.h"
#include "vector_support.h"
#include "thumbs/render.h"
#include "vectors/markers.h"
#include "vectors/store.h"
#include "vision/engine.h"

namespace zar::app::testing {
namespace {

using namespace std::chrono_literals;

std::string grayJpeg(int64_t w, int64_t h) {
  media::Image img;
  img.Width = w;
  img.Height = h;
  img.Stride = 4 * w;
  img.Pix.assign(static_cast<size_t>(4 * w * h), 0x80);
  auto pic = thumbs::FromImage(img, std::max(w, h));
  EXPECT_TRUE(pic.has_value());
  return pic ? pic->Data : "";
}

class VectorBuildTest : public ProjectTest {
 protected:
  void TearDown() override {
    if (log_) {
      engine_->SetLog(nullptr);
      EXPECT_TRUE(log_->Close());
    }
    ProjectTest::TearDown();
    (void)vision::Release(root_);
  }
  void installCLIP(const std::string& name) {
    for (const char* f : {"model.onnx", "vocab.json", "merges.txt"}) {
      WriteFile(base::Join(root_, ".zevarizov/models/" + name + "/" + f),
                zar::testing::ReadFile(std::string(ZAR_VISION_NETS_DIR) + "/clip-model/" + f));
    }
  }
  void useLog(Engine& e) {
    log_ = applog::Open(project::Dir(root_)).value();
    e.SetLog(log_);
  }
  std::string logText() {
    return base::ReadFileLimited(applog::LivePath(project::Dir(root_)), 1 << 20).value_or("");
  }
  std::string db(const std::string& id) { return vectors::FilePath(root_, id); }
  std::string markerPath() { return base::Join(root_, ".zevarizov/vectors/building"); }
  void setWorkers(Engine& e, int64_t n) {
    auto lk = e.lock();
    e.core().changeConfigLocked([n](config::Config& c) { c.Scan.Workers = n; });
  }

  std::shared_ptr<applog::Logger> log_;
};

TEST_F(VectorBuildTest, FullBuildCountsSkipsAndRemovesVanishedFiles) {
  WriteFile(base::Join(root_, "docs/a.txt"), "alpha beta gamma");
  WriteFile(base::Join(root_, "docs/b.md"), "# Title\n\nsome words about boats");
  WriteFile(base::Join(root_, "docs/sub/c.txt"), "cats and dogs");
  WriteFile(base::Join(root_, "docs/pic.png"), zar::testing::PaddedPng(100));
  WriteFile(base::Join(root_, "other/d.txt"), "not a member");
  Engine& e = OpenScanned();
  ProjectVectors& v = e.Vectors();
  useLog(e);
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "docs", "", ""));
  StatusLog statuses;
  statuses.watch(v);

  Result<vectors::Meta> built = v.BuildVectorIndex(Bg(), "docs");
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_TRUE(built->BuiltAt.has_value());
  EXPECT_EQ(built->Sources, 4);
  // The picture has no text and the model takes no images: seen, without chunks.
  EXPECT_EQ(SqliteQuery(db("docs"), "select path, chunks > 0 from sources order by path"),
            "@home/docs/a.txt|1\n@home/docs/b.md|1\n@home/docs/pic.png|0\n@home/docs/sub/c.txt|1\n");
  EXPECT_EQ(SqliteQuery(db("docs"), "select built_at is not null from meta"), "1\n");
  EXPECT_FALSE(base::Exists(markerPath()));

  std::vector<VectorStatus> seen = statuses.take();
  ASSERT_EQ(seen.size(), 5u) << "one status a record, then the end";
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].Phase, "embed");
    EXPECT_TRUE(seen[i].Building);
    EXPECT_EQ(seen[i].Files, int64_t(i + 1));
    EXPECT_EQ(seen[i].Total, 4);
    EXPECT_FALSE(seen[i].Current.empty());
  }
  const VectorStatus done = v.VectorStatus();
  EXPECT_EQ(seen[4], done);
  EXPECT_FALSE(done.Building);
  EXPECT_EQ(done.ID, "docs");
  EXPECT_EQ(done.Phase, "done");
  EXPECT_EQ(done.Files, 4);
  EXPECT_EQ(done.Total, 4);
  EXPECT_EQ(done.Embedded, 3);
  EXPECT_EQ(done.Skipped, 1);
  EXPECT_TRUE(done.Current.empty());
  EXPECT_TRUE(done.Error.empty());
  ASSERT_TRUE(done.StartedAt && done.FinishedAt);
  EXPECT_LE(*done.StartedAt, *done.FinishedAt);
  EXPECT_GE(done.ElapsedMs, 0);

  // Nothing changed: every member skipped, no source written, builtAt refreshed.
  const std::string ids = SqliteQuery(db("docs"), "select id from sources order by id");
  std::this_thread::sleep_for(5ms);
  Result<vectors::Meta> again = v.BuildVectorIndex(Bg(), "docs");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_GT(*again->BuiltAt, *built->BuiltAt);
  EXPECT_EQ(SqliteQuery(db("docs"), "select id from sources order by id"), ids);
  const VectorStatus second = v.VectorStatus();
  EXPECT_EQ(second.Skipped, 4);
  EXPECT_EQ(second.Embedded, 0);
  EXPECT_EQ(v.VectorIndexes(Bg()).value()[0].Stale, false);

  // A vanished file keeps its source through a failed build and loses it in a good one.
  ASSERT_EQ(::unlink(base::Join(root_, "docs/a.txt").c_str()), 0);
  ASSERT_TRUE(e.Index().ScanVolumeWithOptions(Bg(), "home").second);
  installCLIP("tinyclip");
  SqliteQuery(db("docs"), "update meta set model = 'tinyclip'");
  Result<vectors::Meta> wide = v.BuildVectorIndex(Bg(), "docs");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().Message(), "vector dimension does not match the index: model tinyclip is 512-d, index is 256-d");
  EXPECT_EQ(v.VectorStatus().Error, wide.error().Message());
  EXPECT_TRUE(base::Exists(markerPath()));
  EXPECT_EQ(SqliteQuery(db("docs"), "select count(*) from sources where path = '@home/docs/a.txt'"), "1\n");
  SqliteQuery(db("docs"), "update meta set model = 'potion-base-8M'");
  ASSERT_TRUE(v.BuildVectorIndex(Bg(), "docs"));
  EXPECT_EQ(v.VectorStatus().Total, 3);
  EXPECT_EQ(SqliteQuery(db("docs"), "select count(*) from sources where path = '@home/docs/a.txt'"), "0\n");
  EXPECT_FALSE(base::Exists(markerPath()));
  const std::string log = logText();
  EXPECT_NE(log.find("phase=done"), std::string::npos) << log;
  EXPECT_NE(log.find("err=\"vector dimension does not match"), std::string::npos) << log;
}

TEST_F(VectorBuildTest, Refusals) {
  WriteFile(base::Join(root_, "docs/a.txt"), "alpha");
  Engine& e = OpenScanned();
  ProjectVectors& v = e.Vectors();
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "docs", "", ""));

  // Another build holds the slot: neither a start nor a direct run touches the status.
  ASSERT_TRUE(v.beginVectorBuild("docs"));
  const VectorStatus running = v.VectorStatus();
  EXPECT_TRUE(v.vectorRunning());
  EXPECT_FALSE(v.StartVectorBuild(Bg(), "docs"));
  Result<vectors::Meta> twice = v.BuildVectorIndex(Bg(), "docs");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "vector index already building");
  EXPECT_EQ(v.VectorStatus(), running);
  v.endVectorBuild(running, std::nullopt);
  EXPECT_FALSE(v.vectorRunning());

  SqliteQuery(db("docs"), "update meta set model = 'nope'");
  EXPECT_EQ(v.BuildVectorIndex(Bg(), "docs").error().Message(), "embedding model is not available: nope");
  EXPECT_TRUE(v.BuildVectorIndex(Bg(), "docs").error().Is(ErrModelUnavailable));
  EXPECT_EQ(v.VectorStatus().Phase, "done");
  EXPECT_EQ(v.BuildVectorIndex(Bg(), "../x").error().Message(), "record vector build: invalid vector index id");
  EXPECT_EQ(v.BuildVectorIndex(Bg(), "gone").error().Message(), "vector index not found");

  // A cancelled context ends the run before anything is read.
  base::CancelableContext cancelled = base::WithCancel(Bg());
  cancelled.cancel();
  SqliteQuery(db("docs"), "update meta set model = 'potion-base-8M'");
  ASSERT_FALSE(v.BuildVectorIndex(cancelled.ctx, "docs"));
  EXPECT_TRUE(v.VectorStatus().Error.empty()) << "a stop carries no error";

  e.core().markClosing();
  EXPECT_EQ(v.BuildVectorIndex(Bg(), "docs").error().Message(), "engine is closing");
  EXPECT_FALSE(v.StartVectorBuild(Bg(), "docs"));
}

TEST_F(VectorBuildTest, WorkerCount) {
  Engine& e = Open();
  ProjectVectors& v = e.Vectors();
  struct Case {
    int64_t setting;
    int want;
  } cases[] = {{3, 3}, {20, 8}, {1, 1}, {8, 8}};
  for (const Case& c : cases) {
    setWorkers(e, c.setting);
    EXPECT_EQ(v.vectorWorkers(), c.want) << c.setting;
  }
  for (int64_t unset : {0, -2}) {
    setWorkers(e, unset);
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(v.vectorWorkers(), std::min(8, CPU_COUNT(&set))) << unset;
  }
  // The processors this thread may run on, not those of the machine.
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE && cpus.size() < 2; ++i) {
    if (CPU_ISSET(i, &all)) cpus.push_back(i);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "one processor";
  int pinned = 0;
  std::thread t([&] {
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int c : cpus) CPU_SET(c, &two);
    if (::sched_setaffinity(0, sizeof two, &two) == 0) pinned = v.vectorWorkers();
  });
  t.join();
  EXPECT_EQ(pinned, 2);
}

TEST_F(VectorBuildTest, UndecodablePictureIsRecordedWithoutChunks) {
  WriteFile(base::Join(root_, "pics/a.jpg"), grayJpeg(16, 16));
  WriteFile(base::Join(root_, "pics/b.jpg"), grayJpeg(24, 12));
  WriteFile(base::Join(root_, "pics/icon.ico"), std::string("\0\0\1\0", 4) + std::string(40, '\0'));
  installCLIP("clip");
  Engine& e = OpenScanned();
  ProjectVectors& v = e.Vectors();
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "pics", "", "clip"));
  Result<vectors::Meta> built = v.BuildVectorIndex(Bg(), "pics");
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(SqliteQuery(db("pics"), "select path, chunks from sources order by path"),
            "@home/pics/a.jpg|1\n@home/pics/b.jpg|1\n@home/pics/icon.ico|0\n");
  EXPECT_EQ(v.VectorStatus().Embedded, 2);
  EXPECT_FALSE(base::Exists(markerPath()));
  // Unchanged, it is skipped as matching from then on.
  ASSERT_TRUE(v.BuildVectorIndex(Bg(), "pics"));
  EXPECT_EQ(v.VectorStatus().Skipped, 3);
}

TEST_F(VectorBuildTest, FilesWithoutTextKeepTheIndexFresh) {
  WriteFile(base::Join(root_, "box/bundle.zip"), std::string("PK\5\6", 4) + std::string(18, '\0'));
  WriteFile(base::Join(root_, "box/readme.txt"), "what the bundle holds");
  WriteFile(base::Join(root_, "box/empty.json"), "[]");
  Engine& e = OpenScanned();
  ProjectVectors& v = e.Vectors();
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "box", "", ""));
  ASSERT_TRUE(v.BuildVectorIndex(Bg(), "box"));
  EXPECT_EQ(SqliteQuery(db("box"), "select path, chunks > 0 from sources order by path"),
            "@home/box/bundle.zip|0\n@home/box/empty.json|0\n@home/box/readme.txt|1\n");
  std::vector<vectors::Meta> list = v.VectorIndexes(Bg()).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].Stale);
  ASSERT_TRUE(v.BuildVectorIndex(Bg(), "box"));
  EXPECT_EQ(v.VectorStatus().Skipped, 3) << "no body is read again";
  EXPECT_EQ(v.VectorStatus().Embedded, 0);
}

// Texts of words the built-in model does not know encode to all zeros: such a file is
// kept as a source without chunks or mean, so it is neither stale nor embedded again,
// and it is never the best match of anything.
TEST_F(VectorBuildTest, TextsOfUnknownWordsOnlyStoreNoVectors) {
  WriteFile(base::Join(root_, "docs/edge/greek.txt"), "Ελληνικά κείμενο");
  WriteFile(base::Join(root_, "docs/edge/cjk.txt"), "東京は晴れです今日");
  WriteFile(base::Join(root_, "docs/plants.txt"), "Plants grow in the garden soil with water and sunlight.");
  WriteFile(base::Join(root_, "docs/car.txt"), "How to repair the engine of an old automobile in your garage.");
  Engine& e = OpenScanned();
  ProjectVectors& v = e.Vectors();
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "docs", "", ""));
  ASSERT_TRUE(v.BuildVectorIndex(Bg(), "docs"));
  EXPECT_EQ(SqliteQuery(db("docs"), "select path, chunks from sources order by path"),
            "@home/docs/car.txt|1\n@home/docs/edge/cjk.txt|0\n@home/docs/edge/greek.txt|0\n@home/docs/plants.txt|1\n");
  EXPECT_EQ(SqliteQuery(db("docs"), "select count(*) from chunks"), "2\n");
  EXPECT_EQ(SqliteQuery(db("docs"), "select path from file_means order by path"),
            "@home/docs/car.txt\n@home/docs/plants.txt\n");
  EXPECT_FALSE(v.VectorIndexes(Bg()).value().at(0).Stale);
  ASSERT_TRUE(v.BuildVectorIndex(Bg(), "docs"));
  EXPECT_EQ(v.VectorStatus().Skipped, 4) << "nothing is embedded again";

  auto hits = v.SearchVectors(Bg(), "docs", "quantum chromodynamics of subatomic particles", 10, {});
  ASSERT_TRUE(hits) << hits.error().Message();
  for (const auto& h : *hits) EXPECT_EQ(h.Path.find("/edge/"), std::string::npos) << h.Path;
  // A query that encodes to zeros is near nothing.
  auto none = v.SearchVectors(Bg(), "docs", "東京", 10, {});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  auto similar = v.SearchSimilar(Bg(), "docs", "docs/car.txt", 10);
  ASSERT_TRUE(similar) << similar.error().Message();
  ASSERT_EQ(similar->size(), 1u);
  EXPECT_EQ(similar->front().Path, "@home/docs/plants.txt");
}

TEST_F(VectorBuildTest, ShardedVolumeFilesAreBuilt) {
  WriteFile(base::Join(root_, "a.txt"), "home text");
  const std::string media = Outside("media");
  WriteFile(base::Join(media, "b.txt"), "media text about rivers");
  AddVolume("media", media, "sharded");
  Engine& e = OpenScanned({"home", "media"});
  ProjectVectors& v = e.Vectors();
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "", "", ""));
  ASSERT_TRUE(v.BuildVectorIndex(Bg(), "root"));
  EXPECT_EQ(SqliteQuery(db("root"), "select chunks from sources where path = '@media/b.txt'"), "1\n");
  ASSERT_TRUE(v.BuildVectorIndex(Bg(), "root"));
  EXPECT_EQ(SqliteQuery(db("root"), "select count(*) from sources where path = '@media/b.txt'"), "1\n");
  EXPECT_EQ(v.VectorStatus().Embedded, 0);
}

TEST_F(VectorBuildTest, StopKeepsTheMarkerAndResumeBuildsThatIndexFirst) {
  for (int i = 0; i < 60; ++i) {
    WriteFile(base::Join(root_, "docs/f" + std::to_string(i) + ".txt"), "file number " + std::to_string(i));
  }
  Engine& e = OpenScanned();
  ProjectVectors& v = e.Vectors();
  useLog(e);
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "", "whole", ""));
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "docs", "", ""));
  // Stop as soon as the walk reports its first record.
  v.observeVectorStatus([&v](const VectorStatus& s) {
    if (s.Phase == "embed" && s.Files == 1) v.StopVectorBuild();
  });
  ASSERT_TRUE(v.StartVectorBuild(Bg(), "docs"));
  for (auto until = std::chrono::steady_clock::now() + 60s;
       v.vectorRunning() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(v.vectorRunning());
  v.observeVectorStatus(nullptr);
  const VectorStatus stopped = v.VectorStatus();
  EXPECT_EQ(stopped.Phase, "done");
  EXPECT_TRUE(stopped.Error.empty()) << stopped.Error;
  EXPECT_TRUE(stopped.FinishedAt.has_value());
  EXPECT_GE(stopped.Files, 1);
  EXPECT_LT(stopped.Files, stopped.Total);
  EXPECT_EQ(vectors::BuildingID(root_), "docs");
  EXPECT_EQ(SqliteQuery(db("docs"), "select built_at is null from meta"), "1\n");
  EXPECT_NE(logText().find("phase=stop id=docs"), std::string::npos) << logText();
  EXPECT_FALSE(v.StopVectorBuild()) << "nothing left to stop";

  // The stopped index first, then the one never built.
  EXPECT_EQ(v.incompleteVectorIDs(), (std::vector<std::string>{"docs", "root"}));
  StatusLog statuses;
  statuses.watch(v);
  ASSERT_TRUE(v.ResumeVectorBuilds(Bg()));
  EXPECT_FALSE(v.StartVectorBuild(Bg(), "docs")) << "the resume holds the slot";
  for (auto until = std::chrono::steady_clock::now() + 60s;
       v.vectorRunning() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  std::vector<VectorStatus> seen = statuses.take();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().ID, "docs");
  EXPECT_EQ(seen.back().ID, "root");
  EXPECT_FALSE(base::Exists(markerPath()));
  EXPECT_NE(logText().find("phase=resume id=docs,root"), std::string::npos) << logText();
  EXPECT_TRUE(v.incompleteVectorIDs().empty());
  EXPECT_FALSE(v.ResumeVectorBuilds(Bg()));
}

// A build killed at any moment of its walk: the next open finds the index whole as a
// database and named by the building marker, and building it again gives the sources a
// build never interrupted gives.
TEST_F(VectorBuildTest, BuildKilledAtAnyMomentIsResumedToWhatAWholeBuildMakes) {
  for (int i = 0; i < 40; ++i) {
    WriteFile(base::Join(root_, "docs/f" + std::to_string(i) + ".txt"), "file number " + std::to_string(i));
  }
  const std::string sources = "select path, chunks from sources order by path";
  std::string whole;
  {
    Engine& e = OpenScanned();
    ASSERT_TRUE(e.Vectors().CreateVectorIndex(Bg(), "docs", "", ""));
    ASSERT_TRUE(e.Vectors().BuildVectorIndex(Bg(), "docs"));
    whole = SqliteQuery(db("docs"), sources);
    ASSERT_NE(whole, "");
    ASSERT_TRUE(engine_->Close().has_value());
    engine_.reset();
  }
  for (int delay_us : {0, 2000, 8000, 20000, 50000}) {
    SCOPED_TRACE(delay_us);
    auto r = zar::testing::KillChildAt(
        [&](const std::function<void()>& reached) {
          auto e = Engine::Open(root_);
          if (!e) ::_exit(2);
          ProjectVectors& v = (*e)->Vectors();
          // From nothing, so that the build has every file to embed.
          if (!v.DeleteVectorIndex(Bg(), "docs") || !v.CreateVectorIndex(Bg(), "docs", "", "")) ::_exit(4);
          std::atomic<bool> told{false};
          v.observeVectorStatus([&](const VectorStatus& s) {
            if (s.Phase == "embed" && !told.exchange(true)) reached();
          });
          if (!v.StartVectorBuild(Bg(), "docs")) ::_exit(5);
          for (;;) ::pause();
        },
        std::chrono::microseconds(delay_us));
    ASSERT_TRUE(r.reached) << r.Describe();
    ASSERT_TRUE(r.killed) << r.Describe();

    Engine& e = Open();
    EXPECT_EQ(SqliteQuery(db("docs"), "pragma integrity_check"), "ok\n");
    const bool finished = SqliteQuery(db("docs"), "select built_at is not null from meta") == "1\n";
    if (!finished) {
      EXPECT_EQ(vectors::BuildingID(root_), "docs");
    }
    auto built = e.Vectors().BuildVectorIndex(Bg(), "docs");
    ASSERT_TRUE(built) << built.error().Message();
    EXPECT_EQ(SqliteQuery(db("docs"), sources), whole);
    EXPECT_FALSE(base::Exists(markerPath()));
    ASSERT_TRUE(engine_->Close().has_value());
    engine_.reset();
  }
}

TEST_F(VectorBuildTest, WhichIndexesResume) {
  WriteFile(base::Join(root_, "a/x.txt"), "x");
  WriteFile(base::Join(root_, "b/y.txt"), "y");
  WriteFile(base::Join(root_, "c/z.txt"), "z");
  Engine& e = OpenScanned();
  ProjectVectors& v = e.Vectors();
  for (const char* f : {"a", "b", "c"}) ASSERT_TRUE(v.CreateVectorIndex(Bg(), f, "", ""));
  ASSERT_TRUE(v.BuildVectorIndex(Bg(), "a"));
  // c's model is gone: a never-built index is resumed only when its model resolves.
  SqliteQuery(db("c"), "update meta set model = 'gone-model'");
  EXPECT_EQ(v.incompleteVectorIDs(), (std::vector<std::string>{"b"}));
  // Pending incremental work: every index, whatever its model.
  ASSERT_TRUE(vectors::SetTouchPending(root_));
  EXPECT_EQ(v.incompleteVectorIDs(), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(vectors::SetBuilding(root_, "c"));
  EXPECT_EQ(v.incompleteVectorIDs(), (std::vector<std::string>{"c", "a", "b"}));

  // A resume with a failing index keeps the pending marker; the others are built.
  ASSERT_TRUE(v.ResumeVectorBuilds(Bg()));
  v.waitVectorBuild();
  EXPECT_TRUE(vectors::TouchPending(root_).value());
  EXPECT_EQ(SqliteQuery(db("c"), "select built_at is null from meta"), "1\n");
  EXPECT_EQ(SqliteQuery(db("b"), "select built_at is not null from meta"), "1\n");
  // Once every build succeeds the marker goes.
  SqliteQuery(db("c"), "update meta set model = 'potion-base-8M'");
  ASSERT_TRUE(v.ResumeVectorBuilds(Bg()));
  v.waitVectorBuild();
  EXPECT_FALSE(vectors::TouchPending(root_).value());
  EXPECT_TRUE(vectors::BuildingID(root_).empty());

  // An unreadable index is reported and resumes nothing.
  WriteFile(base::Join(root_, ".zevarizov/vectors/broken.sqlite"), "not a database, not at all, no");
  EXPECT_TRUE(v.incompleteVectorIDs().empty());
  EXPECT_EQ(v.VectorStatus().Phase, "touch-error");
  EXPECT_NE(v.VectorStatus().Error.find("list vector indexes for recovery: "), std::string::npos)
      << v.VectorStatus().Error;
}

TEST_F(VectorBuildTest, ResumeWithoutIndexesDropsALeftOverPendingMarker) {
  Engine& e = Open();
  ASSERT_TRUE(vectors::SetTouchPending(root_));
  EXPECT_FALSE(e.Vectors().ResumeVectorBuilds(Bg()));
  EXPECT_FALSE(vectors::TouchPending(root_).value());
  EXPECT_FALSE(e.Vectors().vectorRunning());
}

// The walk and the embedding go on while the index's writer is held up (here by another
// connection's transaction on the index file), beyond what one commit carries: they run
// ahead of the writer rather than wait for each of its commits.
TEST_F(VectorBuildTest, EmbeddingRunsAheadOfAWriterHeldUp) {
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    WriteFile(base::Join(root_, "docs/f" + std::to_string(i) + ".txt"), "file number " + std::to_string(i));
  }
  Engine& e = OpenScanned();
  ProjectVectors& v = e.Vectors();
  setWorkers(e, 1);
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "docs", "", ""));
  auto other = base::sqlite::Conn::Open(db("docs"));
  ASSERT_TRUE(other) << other.error().Message();
  ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE"));
  std::atomic<bool> walked{false};
  v.observeVectorStatus([&](const VectorStatus& s) {
    if (s.Phase == "embed" && s.Files == kFiles) walked = true;
  });
  ASSERT_TRUE(v.StartVectorBuild(Bg(), "docs"));
  for (auto until = std::chrono::steady_clock::now() + 20s; !walked && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(walked.load()) << "the walk stopped at " << v.VectorStatus().Files << " of " << kFiles;
  EXPECT_EQ(SqliteQuery(db("docs"), "select count(*) from sources"), "0\n");
  ASSERT_TRUE(other->Exec("ROLLBACK"));
  for (auto until = std::chrono::steady_clock::now() + 60s;
       v.vectorRunning() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(v.vectorRunning());
  v.observeVectorStatus(nullptr);
  const VectorStatus done = v.VectorStatus();
  EXPECT_TRUE(done.Error.empty()) << done.Error;
  EXPECT_EQ(done.Embedded, kFiles);
  EXPECT_EQ(SqliteQuery(db("docs"), "select count(*), sum(chunks) from sources"), "300|300\n");
  EXPECT_EQ(SqliteQuery(db("docs"), "select count(*) from file_means"), "300\n");
  (void)other->Close();
}

TEST_F(VectorBuildTest, CloseStopsTheBuildAndKeepsItsMarker) {
  for (int i = 0; i < 60; ++i) {
    WriteFile(base::Join(root_, "docs/f" + std::to_string(i) + ".txt"), "text " + std::to_string(i));
  }
  Engine& e = OpenScanned();
  ProjectVectors& v = e.Vectors();
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "docs", "", ""));
  // The walk is held at its first record until Close has begun.
  std::mutex gate;
  std::unique_lock held(gate);
  std::atomic<bool> reached{false};
  v.observeVectorStatus([&](const VectorStatus& s) {
    if (s.Phase != "embed" || s.Files != 1) return;
    reached = true;
    std::lock_guard wait(gate);
  });
  ASSERT_TRUE(v.StartVectorBuild(Bg(), "docs"));
  for (auto until = std::chrono::steady_clock::now() + 60s; !reached && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(reached.load());
  std::thread release([&] {
    while (!e.core().isClosing()) std::this_thread::sleep_for(1ms);
    held.unlock();
  });
  Status closed = e.Close();
  release.join();
  ASSERT_TRUE(closed) << closed.error().Message();
  EXPECT_FALSE(v.vectorRunning());
  EXPECT_EQ(vectors::BuildingID(root_), "docs");
  EXPECT_LT(v.VectorStatus().Files, 60);
  engine_.reset();
}


TEST_F(VectorBuildTest, IndexesOfAnEarlierBuiltInModelAreEmbeddedAgainOnce) {
  WriteFile(base::Join(root_, "docs/a.txt"), "cats and kittens");
  WriteFile(base::Join(root_, "notes/b.txt"), "dogs bark");
  Engine& e = OpenScanned();
  ProjectVectors& v = e.Vectors();
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "docs", "", ""));
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "notes", "", ""));
  ASSERT_TRUE(v.BuildVectorIndex(Bg(), "docs"));
  ASSERT_TRUE(v.BuildVectorIndex(Bg(), "notes"));
  EXPECT_EQ(vectors::BuiltInModel(root_), embed::BuiltInDigest());
  // As an earlier program left them: vectors of another model under the same name, on
  // sources that still match their files, so a plain build would keep them.
  ASSERT_TRUE(vectors::SetBuiltInModel(root_, std::string(64, '0')));
  ASSERT_EQ(SqliteQuery(db("docs"), "select count(*) from file_means"), "1\n");
  SqliteQuery(db("docs"), "delete from file_means");
  // Pending nothing, built: nothing would resume but for the model.
  EXPECT_TRUE(v.incompleteVectorIDs().empty());
  ASSERT_TRUE(v.ResumeVectorBuilds(Bg()));
  v.waitVectorBuild();
  EXPECT_EQ(vectors::BuiltInModel(root_), embed::BuiltInDigest());
  // Every file embedded again by this model: what was deleted above is back.
  EXPECT_EQ(SqliteQuery(db("docs"), "select count(*) from file_means"), "1\n");
  EXPECT_EQ(SqliteQuery(db("notes"), "select count(*) from sources"), "1\n");
  EXPECT_FALSE(vectors::TouchPending(root_).value());
  // Once: the next start finds the marker in step.
  EXPECT_FALSE(v.ResumeVectorBuilds(Bg()));

  // An installed potion-base-8M stands in for the built-in model: its vectors stay.
  WriteFile(base::Join(root_, ".zevarizov/models/potion-base-8M/model.onnx"), "graph");
  ASSERT_TRUE(vectors::SetBuiltInModel(root_, std::string(64, '0')));
  SqliteQuery(db("notes"), "delete from file_means");
  EXPECT_FALSE(v.ResumeVectorBuilds(Bg()));
  EXPECT_EQ(SqliteQuery(db("notes"), "select count(*) from file_means"), "0\n");
}

}  // namespace
}  // namespace zar::app::testing
