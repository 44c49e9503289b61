// Plugin job artifacts end to end: "noop-commit" jobs worked by the runner write their
// artifacts and sidecars through the engine's commit backend into a real project, and
// submissions reuse earlier output by its fingerprint.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iterator>
#include <mutex>
#include <memory>
#include <string>

#include "app/engine.h"
#include "app/plugins/job_commit.h"
#include "app/core/core.h"
#include "app/save/pending_writes.h"
#include "app/save/project_saves.h"
#include "base/fsutil.h"
#include "files/index/store.h"
#include "plugins/jobs/runner.h"
#include "plugins/jobs/submit.h"
#include "jobs_fixture.h"
#include "../support/context.h"
#include "../support/crash_child.h"
#include "../support/tempdir.h"

namespace zar::plugins::jobs {
namespace engine_commit_test {
namespace {

using namespace std::chrono_literals;
using jobstest::Eventually;
using jobstest::JobsProject;
using zar::testing::Bg;

const std::string kParams =
    R"({"commit":{"fingerprint":{"source_sha256":"abc","processor_id":"acme.p","parameters":{"n":1}},)"
    R"("artifacts":[{"path":"out/a.txt","unit_index":0},{"path":"out/a.meta.json","unit_index":0}]}})";

struct EngineJobs {
  JobsProject t;
  std::shared_ptr<app::Engine> engine;
  EngineJobs() {
    EXPECT_TRUE(base::MkdirAll(t.p.dir.Path("out")).has_value());
    auto opened = app::Engine::Open(t.p.dir.Path());
    EXPECT_TRUE(opened) << opened.error().Message();
    engine = *opened;
    t.host->SetJobCommitBackend(std::make_shared<app::EngineJobCommit>(engine->core(), engine->Saves()));
  }
  ~EngineJobs() {
    StopJobRunner(t.host.get());
    if (engine) {
      EXPECT_TRUE(engine->Close().has_value());
    }
  }
  PluginJob Run(std::string kind, std::string params) {
    PluginJobSubmitRequest r = t.Request(1, std::move(kind));
    r.Params = std::move(params);
    PluginJob job = t.Submit(r);
    EXPECT_TRUE(Eventually([&] { return jobTerminal(t.Status(job.ID).State); }));
    WaitJobsIdle(t.host.get(), 5000ms);
    return t.Status(job.ID);
  }
};

TEST(JobEngineCommit, ANoopCommitJobWritesItsArtifactAndSidecar) {
  EngineJobs e;
  StartJobRunner(e.t.host.get(), Bg());
  PluginJob done = e.Run("noop-commit", kParams);
  ASSERT_EQ(done.State, "completed") << done.Error;
  EXPECT_EQ(done.Units[0].CommittedPaths, (std::vector<std::string>{"@home/out/a.txt", "@home/out/a.meta.json"}));
  EXPECT_EQ(zar::testing::ReadFile(e.t.p.dir.Path("out/a.txt")), "noop job " + done.ID + " unit 0\n");
  EXPECT_EQ(zar::testing::ReadFile(e.t.p.dir.Path("out/a.meta.json")),
            R"({"fingerprint":{"source_sha256":"abc","processor_id":"acme.p","processor_version":"",)"
            R"("parameters":{"n":1}},"job_id":")" + done.ID +
                R"(","plugin_id":"acme.jobs","schema":"zar.plugin.job-artifact-meta/v1","unit_index":0})");

  // The same fingerprint again (n as 1.0): the completed job, nothing written.
  std::string same = kParams;
  same.replace(same.find("\"n\":1"), 5, "\"n\":1.0");
  PluginJobSubmitRequest again = e.t.Request(1, "noop-commit");
  again.Params = same;
  PluginJob reused = e.t.Submit(again);
  EXPECT_EQ(reused.ID, done.ID);
  // Another kind finds no completed job, but every artifact holds the fingerprint: the
  // new job is stored as completed without a unit running.
  PluginJobSubmitRequest other = e.t.Request(1, "zar.examples.copy");
  other.Params = kParams;
  PluginJob skipped = e.t.Submit(other);
  EXPECT_NE(skipped.ID, done.ID);
  EXPECT_EQ(skipped.State, "completed");
  EXPECT_EQ(zar::testing::ReadFile(e.t.p.dir.Path("out/a.txt")), "noop job " + done.ID + " unit 0\n");
}

// The earlier job answers only while what it committed is there: with its file
// deleted, the same request makes a new job, which writes it again.
TEST(JobEngineCommit, ADeletedArtifactIsMadeAgainByTheSameRequest) {
  const std::string params = R"({"commit":{"fingerprint":{"source_sha256":"abc","processor_id":"acme.p"},)"
                             R"("artifacts":[{"path":"out/a.txt","unit_index":0}]}})";
  EngineJobs e;
  StartJobRunner(e.t.host.get(), Bg());
  PluginJob done = e.Run("noop-commit", params);
  ASSERT_EQ(done.State, "completed") << done.Error;
  EXPECT_EQ(e.Run("noop-commit", params).ID, done.ID);  // still there: the same job
  ASSERT_TRUE(base::RemoveAll(e.t.p.dir.Path("out/a.txt")));
  PluginJob again = e.Run("noop-commit", params);
  EXPECT_NE(again.ID, done.ID);
  EXPECT_EQ(again.State, "completed") << again.Error;
  EXPECT_EQ(zar::testing::ReadFile(e.t.p.dir.Path("out/a.txt")), "noop job " + again.ID + " unit 0\n");
}

// A process killed after a unit wrote its create-only artifact but before the jobs file
// recorded it: the resumed unit takes a file holding exactly its own bytes as written
// and the job goes on; a file with other bytes still fails it. A crash may lose the end
// records of several units, so a later unit, still "pending", does the same.
TEST(JobEngineCommit, AResumedUnitTakesTheArtifactItHadWritten) {
  const std::string params =
      R"({"unit_delay_ms":0,"commit":{"overwrite":"never","artifacts":[{"path":"out/a0.txt","unit_index":0},)"
      R"({"path":"out/a1.txt","unit_index":1},{"path":"out/a2.txt","unit_index":2}]}})";
  struct Case {
    std::string name;
    std::string a0_unit;  // the unit a0.txt names, "" for no file
    std::string a1_unit;
    std::string a2_unit;
    std::string error;  // "" when the job completes
  };
  const Case cases[] = {
      {"its own bytes", "0", "", "", ""},
      {"other bytes", "9", "", "", "destination already exists: @home/out/a0.txt"},
      {"later units' own bytes too", "0", "1", "2", ""},
      {"a later unit's file with another unit's bytes", "0", "0", "", "destination already exists: @home/out/a1.txt"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineJobs e;
    PluginJob job = e.t.StoredJob("01RESUMED" + std::to_string(n++), "running", 3, "noop-commit");
    job.Params = json::Raw(params);
    job.Units[0].Status = "running";
    e.t.WriteJobs({job});
    const std::string units[] = {c.a0_unit, c.a1_unit, c.a2_unit};
    for (int i = 0; i < 3; ++i) {
      if (units[i].empty()) continue;
      zar::testing::WriteFile(e.t.p.dir.Path("out/a" + std::to_string(i) + ".txt"),
                              "noop job " + job.ID + " unit " + units[i] + "\n");
    }
    StartJobRunner(e.t.host.get(), Bg());
    ASSERT_TRUE(Eventually([&] { return jobTerminal(e.t.Status(job.ID).State); }));
    WaitJobsIdle(e.t.host.get(), 5000ms);
    PluginJob done = e.t.Status(job.ID);
    if (!c.error.empty()) {
      EXPECT_EQ(done.State, "failed");
      EXPECT_EQ(done.Error, c.error);
      continue;
    }
    EXPECT_EQ(done.State, "completed") << done.Error;
    for (int i = 0; i < 3; ++i) {
      const std::string rel = "out/a" + std::to_string(i) + ".txt";
      // A file found is recorded as the params name it, one written as committed.
      EXPECT_EQ(done.Units[static_cast<size_t>(i)].CommittedPaths,
                std::vector<std::string>{units[i].empty() ? "@home/" + rel : rel});
      EXPECT_EQ(zar::testing::ReadFile(e.t.p.dir.Path(rel)), "noop job " + job.ID + " unit " + std::to_string(i) + "\n");
    }
  }
}

TEST(JobEngineCommit, AnExistingFileFailsACreateOnlyJob) {
  EngineJobs e;
  zar::testing::WriteFile(e.t.p.dir.Path("out/a.txt"), "mine");
  StartJobRunner(e.t.host.get(), Bg());
  PluginJob failed = e.Run("noop-commit", kParams);
  EXPECT_EQ(failed.State, "failed");
  EXPECT_EQ(failed.Error, "destination already exists: @home/out/a.txt");
  EXPECT_EQ(zar::testing::ReadFile(e.t.p.dir.Path("out/a.txt")), "mine");
  EXPECT_FALSE(base::Lstat(e.t.p.dir.Path("out/a.meta.json")).has_value());
}

// A create-only job whose units share a batch, watched at every flush the file layer
// makes: no unit is recorded done while an artifact of its batch is still being flushed
// or its folder's flush is still to come. A flush that fails ends the job with the units
// before it recorded, their artifacts indexed and no marker or temporary left.
// The params of a create-only job without a unit delay whose unit i writes out/a<i>.txt.
std::string createOnlyParams(int units) {
  std::string artifacts;
  for (int i = 0; i < units; ++i) {
    if (i > 0) artifacts += ",";
    artifacts += R"({"path":"out/a)" + std::to_string(i) + R"(.txt","unit_index":)" + std::to_string(i) + "}";
  }
  return R"({"unit_delay_ms":0,"commit":{"overwrite":"never","artifacts":[)" + artifacts + "]}}";
}

TEST(JobEngineCommit, ABatchRecordsItsUnitsOnlyOnceTheirArtifactsAreDurable) {
  constexpr int kUnits = 4;
  const std::string params = createOnlyParams(kUnits);
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "the third artifact's flush fails" : "every flush succeeds");
    EngineJobs e;
    PluginJobSubmitRequest r = e.t.Request(kUnits, "noop-commit");
    r.Params = params;
    const PluginJob job = e.t.Submit(r);  // queued: the runner has not started

    struct look {
      int placed;  // artifacts under their names
      int done;    // units the jobs file and its journal record as done
    };
    std::mutex mu;
    std::vector<look> looks;
    bool failure_planned = false;
    auto placed = [&] {
      int n = 0;
      for (int i = 0; i < kUnits; ++i) n += base::Exists(e.t.p.dir.Path("out/a" + std::to_string(i) + ".txt"));
      return n;
    };
    auto done = [&] {
      auto file = loadJobsFile(e.t.p.dir.Path());
      int n = 0;
      for (const PluginJob& j : file ? file->Jobs : std::vector<PluginJob>{}) {
        if (j.ID != job.ID) continue;
        for (const JobUnit& u : j.Units) n += u.Status == "done";
      }
      return n;
    };
    std::function<void()> at_flush = [&] {
      std::lock_guard lock(mu);
      looks.push_back({placed(), done()});
      if (failing && !failure_planned && looks.back().placed == 1) {
        // The flush under way is the second artifact's, so the next is the third's.
        failure_planned = true;
        base::FailNthFileOpForTest(base::FileOp::Fsync, 1, EIO);
        return;
      }
      base::StopAtNthFileOpForTest(base::FileOp::Fsync, 1, at_flush);
    };
    base::StopAtNthFileOpForTest(base::FileOp::Fsync, 1, at_flush);
    StartJobRunner(e.t.host.get(), Bg());
    ASSERT_TRUE(Eventually([&] { return jobTerminal(e.t.Status(job.ID).State); }));
    WaitJobsIdle(e.t.host.get(), 5000ms);
    base::ClearFileFaultsForTest();
    PluginJob ended = e.t.Status(job.ID);

    std::lock_guard lock(mu);
    if (!failing) {
      ASSERT_EQ(ended.State, "completed") << ended.Error;
      // Each artifact is flushed before it takes its name; the first look with all of
      // them named is the flush of their folder.
      auto folder = std::find_if(looks.begin(), looks.end(), [](const look& l) { return l.placed == kUnits; });
      ASSERT_NE(folder, looks.end()) << "the artifacts' folder was never flushed";
      for (auto l = looks.begin(); l != std::next(folder); ++l) {
        EXPECT_EQ(l->done, 0) << "a unit was recorded done at flush " << (l - looks.begin()) << " with " << l->placed
                              << " artifacts named";
      }
      continue;
    }
    ASSERT_TRUE(failure_planned);
    EXPECT_EQ(ended.State, "failed");
    EXPECT_NE(ended.Error.find("sync"), std::string::npos) << ended.Error;
    for (const look& l : looks) EXPECT_EQ(l.done, 0);
    EXPECT_EQ(ended.Units[0].Status, "done");
    EXPECT_EQ(ended.Units[1].Status, "done");
    EXPECT_EQ(ended.Units[1].CommittedPaths, std::vector<std::string>{"@home/out/a1.txt"});
    EXPECT_EQ(ended.Units[2].Status, "running");
    EXPECT_EQ(ended.Units[3].Status, "pending");
    EXPECT_EQ(base::ReadDirNames(e.t.p.dir.Path("out")).value_or(std::vector<std::string>{}),
              (std::vector<std::string>{"a0.txt", "a1.txt"}));
    EXPECT_FALSE(base::MayHoldEntries(app::PendingWritesDir(e.t.p.dir.Path())));
    for (const char* rel : {"out/a0.txt", "out/a1.txt"}) {
      auto lk = e.engine->lock();
      auto st = e.engine->core().ensureStore(false);
      ASSERT_TRUE(st && *st);
      auto row = (*st)->GetVolume("home", rel);
      EXPECT_TRUE(row && row->has_value()) << rel << " is not indexed";
    }
  }
}

// A job of two batches whose process is killed at one flush of the file layer after
// another (the jobs file's, an artifact's, a folder's): the reopened project holds the
// job, every unit it records done has its artifact whole and indexed, at most one batch
// has written past what it records, and the resumed job completes with every artifact
// written and recorded once.
TEST(JobEngineCommit, ABatchedJobKilledAtAFlushResumesWhole) {
  constexpr int kUnits = 40;
  constexpr size_t kBatch = 32;
  // The flush killed at, and how many units the jobs file then records done: the save
  // as the run begins, the first batch's first, middle and last artifacts, its folder
  // (nothing of the batch recorded yet), the second batch's first artifact and its
  // folder, the save at the end.
  const struct {
    int nth;
    size_t recorded;
  } kills[] = {{1, 0}, {2, 0}, {17, 0}, {33, 0}, {34, 0}, {35, 32}, {43, 32}, {44, 40}};
  for (const auto [nth, want_recorded] : kills) {
    SCOPED_TRACE("killed at flush " + std::to_string(nth));
    JobsProject t;
    ASSERT_TRUE(base::MkdirAll(t.p.dir.Path("out")).has_value());
    PluginJobSubmitRequest r = t.Request(kUnits, "noop-commit");
    r.Params = createOnlyParams(kUnits);
    const PluginJob job = t.Submit(r);
    auto crash = zar::testing::KillChildAt([&](const std::function<void()>& reached) {
      auto engine = app::Engine::Open(t.p.dir.Path());
      if (!engine) ::_exit(2);
      std::shared_ptr<Host> host = t.Open();
      if (!host) ::_exit(2);
      host->SetJobCommitBackend(std::make_shared<app::EngineJobCommit>((*engine)->core(), (*engine)->Saves()));
      base::StopAtNthFileOpForTest(base::FileOp::Fsync, nth, [&] {
        reached();
        for (;;) ::pause();
      });
      StartJobRunner(host.get(), Bg());
      for (;;) ::pause();
    });
    ASSERT_TRUE(crash.reached) << crash.Describe();
    ASSERT_TRUE(crash.killed) << crash.Describe();

    auto file = loadJobsFile(t.p.dir.Path());
    ASSERT_TRUE(file) << file.error().Message();
    const PluginJob* stored = nullptr;
    for (const PluginJob& j : file->Jobs) {
      if (j.ID == job.ID) stored = &j;
    }
    ASSERT_NE(stored, nullptr) << "the job is gone from the jobs file";
    EXPECT_NE(stored->State, "failed") << stored->Error;
    size_t recorded = 0;
    for (const JobUnit& u : stored->Units) {
      if (u.Status != "done") continue;
      ++recorded;
      EXPECT_EQ(u.CommittedPaths, std::vector<std::string>{"@home/out/a" + std::to_string(u.Index) + ".txt"});
      EXPECT_EQ(zar::testing::ReadFile(t.p.dir.Path("out/a" + std::to_string(u.Index) + ".txt")),
                "noop job " + job.ID + " unit " + std::to_string(u.Index) + "\n");
    }
    // The open removes a temporary the kill left and indexes what the disk holds.
    auto opened = app::Engine::Open(t.p.dir.Path());
    ASSERT_TRUE(opened) << opened.error().Message();
    std::shared_ptr<app::Engine> engine = *opened;
    EXPECT_EQ(recorded, want_recorded);
    auto written = base::ReadDirNames(t.p.dir.Path("out"));
    ASSERT_TRUE(written.has_value());
    EXPECT_GE(written->size(), recorded);
    EXPECT_LE(written->size(), recorded + kBatch);
    for (const std::string& name : *written) {
      EXPECT_TRUE(name.starts_with("a") && name.ends_with(".txt")) << name << " is left in the folder";
      auto lk = engine->lock();
      auto st = engine->core().ensureStore(false);
      ASSERT_TRUE(st && *st);
      auto row = (*st)->GetVolume("home", "out/" + name);
      EXPECT_TRUE(row && row->has_value()) << name << " is not indexed after the open";
    }
    t.host->SetJobCommitBackend(std::make_shared<app::EngineJobCommit>(engine->core(), engine->Saves()));
    StartJobRunner(t.host.get(), Bg());
    EXPECT_TRUE(Eventually([&] { return jobTerminal(t.Status(job.ID).State); }));
    WaitJobsIdle(t.host.get(), 5000ms);
    StopJobRunner(t.host.get());
    PluginJob ended = t.Status(job.ID);
    EXPECT_EQ(ended.State, "completed") << ended.Error;
    for (const JobUnit& u : ended.Units) {
      EXPECT_EQ(u.CommittedPaths.size(), 1u) << "unit " << u.Index;
    }
    EXPECT_EQ(base::ReadDirNames(t.p.dir.Path("out")).value_or(std::vector<std::string>{}).size(),
              static_cast<size_t>(kUnits));
    EXPECT_TRUE(engine->Close().has_value());
  }
}

}  // namespace
}  // namespace engine_commit_test
}  // namespace zar::plugins::jobs
