// Incremental vector updates through the real apply step: the queue and its marker, the
// runner's batches, the fall-back to full rebuilds, retries, and the close.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/errors.h"
#include "app/save/project_saves.h"
#include "app/vectors/project_vectors.h"
#include "applog/log.h"
#include "project/project.h"
#include "project_fixture.h"
#include "vector_support.h"
#include "vectors/markers.h"
#include "vectors/store.h"

namespace zar::app::testing {
namespace {

using namespace std::chrono_literals;

class VectorTouchTest : public ProjectTest {
 protected:
  void TearDown() override {
    if (log_) {
      engine_->SetLog(nullptr);
      EXPECT_TRUE(log_->Close());
    }
    ProjectTest::TearDown();
  }
  // The project with docs/a.txt and docs/b.txt, its index "docs" built.
  Engine& openBuilt() {
    WriteFile(base::Join(root_, "docs/a.txt"), "alpha words");
    WriteFile(base::Join(root_, "docs/b.txt"), "beta words");
    WriteFile(base::Join(root_, "other/c.txt"), "outside the index");
    Engine& e = OpenScanned();
    EXPECT_TRUE(e.Vectors().CreateVectorIndex(Bg(), "docs", "", ""));
    EXPECT_TRUE(e.Vectors().BuildVectorIndex(Bg(), "docs"));
    return e;
  }
  std::string db(const std::string& id = "docs") { return vectors::FilePath(root_, id); }
  bool marker() { return vectors::TouchPending(root_).value_or(true); }
  // Polls until check holds, 60 s at most.
  template <class F>
  bool waitFor(F check) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (check()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return check();
  }
  bool drained(Engine& e) {
    return waitFor([&] { return !marker() && e.Vectors().VectorStatus().Phase == "touch-done"; });
  }
  void useLog(Engine& e) {
    log_ = applog::Open(project::Dir(root_)).value();
    e.SetLog(log_);
  }
  std::string logText() {
    return base::ReadFileLimited(applog::LivePath(project::Dir(root_)), 1 << 20).value_or("");
  }
  std::shared_ptr<applog::Logger> log_;
};

TEST_F(VectorTouchTest, ASaveIsReembeddedAndTheMarkerGoes) {
  Engine& e = openBuilt();
  ProjectVectors& v = e.Vectors();
  StatusLog statuses;
  statuses.watch(v);
  const std::string before = SqliteQuery(db(), "select hash from sources where path = '@home/docs/a.txt'");
  Result<SaveResult> saved = e.Saves().Save(Bg(), "docs/a.txt", "completely new text about ships", Precondition{});
  ASSERT_TRUE(saved) << saved.error().Message();
  ASSERT_TRUE(drained(e)) << v.VectorStatus().Phase;
  EXPECT_NE(SqliteQuery(db(), "select hash from sources where path = '@home/docs/a.txt'"), before);
  EXPECT_EQ(SqliteQuery(db(), "select text like '%ships%' from chunks c join sources s on s.id = c.source_id "
                           "where s.path = '@home/docs/a.txt'"),
            "1\n");
  const VectorStatus done = v.VectorStatus();
  EXPECT_EQ(done.Pending, 0);
  EXPECT_TRUE(done.Error.empty());
  EXPECT_GE(statuses.count("touch-pending"), 1);
  bool touched = false;
  for (const VectorStatus& s : statuses.all()) {
    if (s.Phase == "touch") {
      touched = true;
      EXPECT_EQ(s.ID, "docs");
      EXPECT_EQ(s.Embedded, 1);
    }
  }
  EXPECT_TRUE(touched);
  // An incremental update neither marks a build nor stamps it.
  EXPECT_TRUE(vectors::BuildingID(root_).empty());
}

TEST_F(VectorTouchTest, QueueingRules) {
  WriteFile(base::Join(root_, "docs/a.txt"), "alpha");
  Engine& e = OpenScanned();
  ProjectVectors& v = e.Vectors();
  // No index file: nothing queued, no marker, no runner.
  {
    auto lk = e.lock();
    ASSERT_TRUE(v.TouchVectorIndexes(Bg(), {"docs/a.txt"}));
  }
  EXPECT_FALSE(marker());
  EXPECT_TRUE(v.VectorStatus().Phase.empty());

  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "docs", "", ""));
  ASSERT_TRUE(v.BuildVectorIndex(Bg(), "docs"));
  // A path that does not parse fails the call before anything is queued.
  {
    auto lk = e.lock();
    Status bad = v.TouchVectorIndexes(Bg(), {"docs/a.txt", "@/x"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "invalid zar path");
  }
  EXPECT_FALSE(marker());

  // The same file touched twice, in two spellings, before the runner looks: one entry.
  StatusLog statuses;
  statuses.watch(v);
  WriteFile(base::Join(root_, "docs/a.txt"), "alpha changed");
  ASSERT_TRUE(e.Index().Apply(Bg(), {"docs/a.txt"}));
  {
    std::unique_lock write(v.vectorWriteMu());  // holds the runner's batch back
    auto lk = e.lock();
    ASSERT_TRUE(v.TouchVectorIndexes(Bg(), {"docs\\a.txt", "@home/docs/a.txt"}));
    EXPECT_EQ(v.VectorStatus().Pending, 1);
  }
  ASSERT_TRUE(drained(e));
  int embeds = 0;
  for (const VectorStatus& s : statuses.all()) embeds += s.Phase == "touch" ? int(s.Embedded) : 0;
  EXPECT_EQ(embeds, 1);

  // A change outside every index's folder: no write, no "touch", and the queue drains.
  const std::string rows = SqliteQuery(db(), "select id, hash from sources order by id");
  StatusLog outside;
  outside.watch(v);
  WriteFile(base::Join(root_, "other/z.txt"), "elsewhere");
  ASSERT_TRUE(e.Index().Apply(Bg(), {"other/z.txt"}));
  ASSERT_TRUE(drained(e));
  EXPECT_EQ(outside.count("touch"), 0);
  EXPECT_EQ(SqliteQuery(db(), "select id, hash from sources order by id"), rows);
}

TEST_F(VectorTouchTest, DeletionsAndTheOverflowRebuildEveryIndex) {
  Engine& e = openBuilt();
  ProjectVectors& v = e.Vectors();
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "", "all", ""));
  ASSERT_TRUE(v.BuildVectorIndex(Bg(), "root"));
  // One deleted file loses its source.
  ASSERT_EQ(::unlink(base::Join(root_, "docs/b.txt").c_str()), 0);
  ASSERT_TRUE(e.Index().Apply(Bg(), {"docs/b.txt"}));
  ASSERT_TRUE(drained(e));
  EXPECT_EQ(SqliteQuery(db(), "select path from sources order by path"), "@home/docs/a.txt\n");

  // A deleted folder with sources: the batch gives up on single paths and every index
  // is built again.
  StatusLog statuses;
  statuses.watch(v);
  ASSERT_TRUE(base::RemoveAll(base::Join(root_, "docs")));
  ASSERT_TRUE(e.Index().Apply(Bg(), {"docs"}));
  ASSERT_TRUE(drained(e));
  EXPECT_EQ(SqliteQuery(db(), "select count(*) from sources"), "0\n");
  EXPECT_EQ(SqliteQuery(db("root"), "select path from sources order by path"), "@home/other/c.txt\n");
  std::vector<std::string> rebuilt;
  for (const VectorStatus& s : statuses.all()) {
    if (s.Phase == "done" && (rebuilt.empty() || rebuilt.back() != s.ID)) rebuilt.push_back(s.ID);
  }
  EXPECT_EQ(rebuilt, (std::vector<std::string>{"docs", "root"})) << "every index, in list order";

  // Past 512 queued paths single updates stop: pending 513, then full builds of all.
  std::vector<std::string> many;
  for (int i = 0; i < 513; ++i) many.push_back("other/n" + std::to_string(i) + ".txt");
  StatusLog overflow;
  overflow.watch(v);
  {
    auto lk = e.lock();
    ASSERT_TRUE(v.TouchVectorIndexes(Bg(), many));
    EXPECT_EQ(v.VectorStatus().Pending, 513);
  }
  ASSERT_TRUE(drained(e));
  EXPECT_EQ(v.VectorStatus().Pending, 0);
  EXPECT_EQ(overflow.count("touch"), 0) << "no single path was applied";
  EXPECT_GE(overflow.count("done"), 2);
}

TEST_F(VectorTouchTest, TheRunnerWaitsForAFullBuild) {
  Engine& e = openBuilt();
  ProjectVectors& v = e.Vectors();
  ASSERT_TRUE(v.beginVectorBuild("docs"));  // a build holds the slot
  WriteFile(base::Join(root_, "docs/a.txt"), "changed while building");
  ASSERT_TRUE(e.Index().Apply(Bg(), {"docs/a.txt"}));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(marker()) << "the batch waits for the build";
  v.endVectorBuild(v.VectorStatus(), std::nullopt);
  ASSERT_TRUE(drained(e));
  EXPECT_EQ(SqliteQuery(db(), "select count(*) from chunks c join sources s on s.id = c.source_id "
                           "where s.path = '@home/docs/a.txt' and c.text like '%building%'"),
            "1\n");
}

TEST_F(VectorTouchTest, AFailingBatchIsTriedThreeTimesThenLeftQueued) {
  Engine& e = openBuilt();
  ProjectVectors& v = e.Vectors();
  useLog(e);
  StatusLog statuses;
  statuses.watch(v);
  // The index loses its model: every attempt fails.
  SqliteQuery(db(), "update meta set model = 'gone-model'");
  WriteFile(base::Join(root_, "docs/a.txt"), "changed");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(e.Index().Apply(Bg(), {"docs/a.txt"}));
  ASSERT_TRUE(waitFor([&] { return statuses.count("touch-error") == 3; }));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 700ms) << "250 ms and 500 ms between the attempts";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(statuses.count("touch-error"), 3);
  EXPECT_TRUE(marker());
  const std::string err = v.VectorStatus().Error;
  EXPECT_EQ(err.rfind("update vector index docs: ", 0), 0u) << err;
  const std::string log = logText();
  size_t lines = 0;
  for (size_t at = log.find("vector-touch"); at != std::string::npos; at = log.find("vector-touch", at + 1)) ++lines;
  EXPECT_EQ(lines, 3u) << log;
  EXPECT_NE(log.find("err="), std::string::npos);

  // The next touch starts a new runner that retries the work left queued.
  SqliteQuery(db(), "update meta set model = 'potion-base-8M'");
  WriteFile(base::Join(root_, "docs/b.txt"), "beta changed");
  ASSERT_TRUE(e.Index().Apply(Bg(), {"docs/b.txt"}));
  ASSERT_TRUE(drained(e));
  EXPECT_EQ(SqliteQuery(db(), "select count(*) from chunks where text = 'changed'"), "1\n");
}

TEST_F(VectorTouchTest, DeletingTheLastIndexDropsThePendingWork) {
  Engine& e = openBuilt();
  ProjectVectors& v = e.Vectors();
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "", "all", ""));
  {
    std::unique_lock write(v.vectorWriteMu());
    auto lk = e.lock();
    ASSERT_TRUE(v.TouchVectorIndexes(Bg(), {"docs/a.txt"}));
  }
  ASSERT_TRUE(v.DeleteVectorIndex(Bg(), "root"));
  EXPECT_TRUE(marker()) << "one index is left";
  {
    std::unique_lock write(v.vectorWriteMu());
    auto lk = e.lock();
    ASSERT_TRUE(v.TouchVectorIndexes(Bg(), {"docs/b.txt"}));
  }
  ASSERT_TRUE(v.DeleteVectorIndex(Bg(), "docs"));
  EXPECT_FALSE(marker());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(marker()) << "the runner was stopped, not left to write the marker again";
}

TEST_F(VectorTouchTest, CloseRefusesTouchesAndStopsTheRunner) {
  Engine& e = openBuilt();
  ProjectVectors& v = e.Vectors();
  {
    std::unique_lock write(v.vectorWriteMu());
    auto lk = e.lock();
    ASSERT_TRUE(v.TouchVectorIndexes(Bg(), {"docs/a.txt"}));
  }
  v.closeVectorTouches();
  {
    auto lk = e.lock();
    Status refused = v.TouchVectorIndexes(Bg(), {"docs/b.txt"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrClosing));
  }
  // The apply step reports the refusal with its own wrapping; the row is written.
  WriteFile(base::Join(root_, "docs/b.txt"), "changed after close began");
  Result<IndexEvent> applied = e.Index().Apply(Bg(), {"docs/b.txt"});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Message(), "file index updated, but vector update was not queued: engine is closing");
  ASSERT_TRUE(e.Close());
  EXPECT_TRUE(marker()) << "queued work is left to the next server start";
}

}  // namespace
}  // namespace zar::app::testing
