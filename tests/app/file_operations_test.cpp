// Background copy, move and trash jobs: the checks before a job starts, one job at a
// time, phases and counters, cancellation up to the commit, dismissal and pruning, the
// private stages and holds during a commit, the stop at close, the recovery of stages
// a crash left (hand-built and by killing a job at each of its boundaries).
#include "app/fileops/file_operations.h"
#include "applog/log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/engine.h"
#include "app/core/core.h"
#include "app/errors.h"
#include "app/search/project_search.h"
#include "app/tags/project_tags.h"
#include "app/trash/project_trash.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/json_record.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "files/index/errors.h"
#include "project/project.h"
#include "trash/store.h"
#include "../support/crash_child.h"
#include "../support/unprivileged.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;
using zar::testing::ReadFile;

using testing::Bg;

std::string StageRoot(const std::string& volume_root) {
  return base::Join(volume_root, ".zevarizov", kFileOperationStageFolder);
}

// The job-* folders of a volume's stage root.
std::vector<std::string> JobStages(const std::string& volume_root) {
  std::vector<std::string> out;
  auto names = base::ReadDirNames(StageRoot(volume_root));
  if (!names) return out;
  for (const auto& n : *names) {
    if (n.starts_with("job-")) out.push_back(n);
  }
  return out;
}

std::vector<std::string> Names(const std::string& dir) {
  auto names = base::ReadDirNames(dir);
  if (!names) return {};
  std::sort(names->begin(), names->end());
  return *names;
}

// Stops a job at one boundary until opened (or until the job is cancelled), and keeps
// the status the job had at every boundary it passed.
class Gate {
 public:
  void Install(FileOperationJobs& jobs, std::string stop_at = {}, std::function<void()> action = {}) {
    stop_at_ = std::move(stop_at);
    action_ = std::move(action);
    jobs.boundaryHook = [this, &jobs](std::string_view b, const base::Context& job) {
      auto list = jobs.FileOperations(Bg());
      {
        std::lock_guard lk(mu_);
        if (list && !list->empty()) seen_[std::string(b)] = list->front();
      }
      if (b != stop_at_) return;
      if (action_) {
        action_();
        return;
      }
      std::unique_lock lk(mu_);
      reached_ = true;
      cv_.notify_all();
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!open_ && !job.Done() && std::chrono::steady_clock::now() < until) {
        cv_.wait_for(lk, std::chrono::milliseconds(5));
      }
    };
  }
  // Waits until the job stands at the boundary.
  bool Reached() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [this] { return reached_; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Passed(const std::string& b) {
    std::lock_guard lk(mu_);
    return seen_.count(b) > 0;
  }
  FileOperationStatus At(const std::string& b) {
    std::lock_guard lk(mu_);
    return seen_[b];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string stop_at_;
  std::function<void()> action_;
  bool reached_ = false, open_ = false;
  std::map<std::string, FileOperationStatus> seen_;
};

class FileOpsTest : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    media_ = Outside("media");
    AddVolume("media", media_);
    WriteFile(Home("a.txt"), "hello");
    WriteFile(Home("f/x"), "12");
    WriteFile(Home("f/y"), "345");
    ASSERT_TRUE(base::MkdirAll(Home("d")).has_value());
  }
  void TearDown() override {
    // The hook refers to the test's gate; nothing may call it once the test is done.
    if (engine_) engine_->FileOps().boundaryHook = nullptr;
    ProjectTest::TearDown();
  }
  std::string Home(std::string_view rel) const { return base::Join(root_, rel); }
  std::string Media(std::string_view rel) const { return base::Join(media_, rel); }
  FileOperationJobs& Jobs() { return engine_->FileOps(); }

  FileOperationStatus Start(std::string_view kind, const std::vector<std::string>& paths, std::string_view dest = {}) {
    auto st = Jobs().StartFileOperation(Bg(), kind, paths, dest);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return st.value_or(FileOperationStatus{});
  }
  // The job's status once it has ended.
  FileOperationStatus End(const std::string& id) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto st = Jobs().FileOperationStatus(Bg(), id);
      if (!st) {
        ADD_FAILURE() << st.error().Message();
        return {};
      }
      if (st->State != "running" || std::chrono::steady_clock::now() > until) return *st;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  FileOperationStatus Run(std::string_view kind, const std::vector<std::string>& paths, std::string_view dest = {}) {
    return End(Start(kind, paths, dest).ID);
  }
  size_t Listed() {
    auto all = Jobs().FileOperations(Bg());
    EXPECT_TRUE(all.has_value());
    return all ? all->size() : 0;
  }
  // At the commit: the names in the one job stage of the home volume and the paths it records.
  void CaptureHomeStageAtCommit(std::vector<std::string>& names, std::vector<committedFileOperationPath>& recorded) {
    gate_.Install(Jobs(), "committing", [this, &names, &recorded] {
      ASSERT_EQ(JobStages(root_).size(), 1u);
      const std::string stage = base::Join(StageRoot(root_), JobStages(root_).front());
      names = Names(stage);
      ASSERT_TRUE(json::Decode(ReadFile(base::Join(stage, kCommitPathsFile)), recorded).has_value());
    });
  }
  void ExpectNoJobStages() {
    EXPECT_TRUE(JobStages(root_).empty()) << JobStages(root_).front();
    EXPECT_TRUE(JobStages(media_).empty()) << JobStages(media_).front();
  }

  std::string media_;
  Gate gate_;
};

TEST_F(FileOpsTest, StartChecksTheRequestFirst) {
  Open();
  struct Case {
    std::string kind;
    std::vector<std::string> paths;
    std::string dest;
    std::string message;
  } cases[] = {
      {"copy", {}, "d", "select at least one file or folder"},
      {"bogus", {}, "", "select at least one file or folder"},
      {"copy", {"a.txt"}, "", "select a destination folder"},
      {"move", {"a.txt"}, "", "select a destination folder"},
      {"trash", {"a.txt"}, "d", "Trash does not use a destination folder"},
      {"Copy", {"a.txt"}, "d", "unknown file operation \"Copy\""},
  };
  for (const auto& c : cases) {
    auto st = Jobs().StartFileOperation(Bg(), c.kind, c.paths, c.dest);
    ASSERT_FALSE(st.has_value()) << c.kind;
    EXPECT_EQ(st.error().Message(), c.message);
  }
  EXPECT_EQ(Listed(), 0u);
  ASSERT_TRUE(engine_->Close().has_value());
  auto closed = Jobs().StartFileOperation(Bg(), "copy", {"a.txt"}, "@media");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "project is closing");
}

TEST_F(FileOpsTest, CopyAcrossVolumesReportsItsPhasesAndLeavesNoStage) {
  Open();
  std::vector<std::string> payloads_at_commit;
  gate_.Install(Jobs(), "committing", [&] {
    auto jobs = JobStages(media_);
    if (jobs.size() == 1) payloads_at_commit = Names(base::Join(StageRoot(media_), jobs.front()));
  });
  auto started = Start("copy", {"a.txt", "f"}, "@media");
  EXPECT_EQ(started.State, "running");
  EXPECT_EQ(started.Phase, "queued");
  EXPECT_EQ(started.ID.size(), 16u);
  auto end = End(started.ID);

  EXPECT_EQ(end.State, "complete");
  EXPECT_EQ(end.Phase, "complete");
  EXPECT_FALSE(end.CanCancel);
  EXPECT_EQ(end.OutputPaths, (std::vector<std::string>{"@media/a.txt", "@media/f"}));
  EXPECT_EQ(end.Error, "");
  EXPECT_EQ(gate_.At("planned").Phase, "queued");
  EXPECT_TRUE(gate_.At("planned").CanCancel);
  auto staged = gate_.At("staged");
  EXPECT_EQ(staged.Phase, "verifying");
  EXPECT_TRUE(staged.CanCancel);
  EXPECT_EQ(staged.CompletedBytes, 10);
  EXPECT_EQ(staged.TotalBytes, 10);
  EXPECT_EQ(staged.CompletedFiles, 3);
  EXPECT_EQ(staged.TotalFiles, 3);
  EXPECT_EQ(gate_.At("committing").Phase, "committing");
  EXPECT_FALSE(gate_.At("committing").CanCancel);
  EXPECT_EQ(payloads_at_commit,
            (std::vector<std::string>{std::string(kCommitPathsFile), "payload-0", "payload-1"}));

  EXPECT_EQ(ReadFile(Media("a.txt")), "hello");
  EXPECT_EQ(ReadFile(Media("f/y")), "345");
  EXPECT_EQ(ReadFile(Home("a.txt")), "hello");
  ExpectNoJobStages();
}

TEST_F(FileOpsTest, OneJobAtATimeAndTheNextStartsOnceItEnds) {
  Open();
  gate_.Install(Jobs(), "sized");
  auto first = Start("copy", {"a.txt"}, "@media");
  ASSERT_TRUE(gate_.Reached());
  auto second = Jobs().StartFileOperation(Bg(), "trash", {"f"}, "");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrFileOpRunning));
  EXPECT_EQ(Listed(), 1u);
  gate_.Open();
  EXPECT_EQ(End(first.ID).State, "complete");

  auto third = Run("trash", {"f"});
  EXPECT_EQ(third.State, "complete");
  auto all = Jobs().FileOperations(Bg()).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, third.ID);  // newest first
  EXPECT_EQ(all[1].ID, first.ID);
}

TEST_F(FileOpsTest, ACancelBeforeTheCommitEndsCanceledWithNothingChanged) {
  Open();
  gate_.Install(Jobs(), "sized");
  auto job = Start("copy", {"a.txt", "f"}, "@media");
  ASSERT_TRUE(gate_.Reached());
  auto [canceling, err] = Jobs().CancelFileOperation(Bg(), job.ID);
  ASSERT_TRUE(err.has_value()) << err.error().Message();
  EXPECT_EQ(canceling.Phase, "canceling");
  EXPECT_FALSE(canceling.CanCancel);
  auto [again, again_err] = Jobs().CancelFileOperation(Bg(), job.ID);
  ASSERT_FALSE(again_err.has_value());
  EXPECT_TRUE(again_err.error().Is(ErrFileOpCommitting));
  EXPECT_EQ(again.Phase, "canceling");
  // Reports from the job still move the counters; the accepted cancel stays shown.
  Jobs().reportFileOperation(job.ID, "copying", 7, 10, 1, 3);
  Jobs().phaseFileOperation(job.ID, "verifying");
  auto shown = Jobs().FileOperationStatus(Bg(), job.ID).value();
  EXPECT_EQ(shown.Phase, "canceling");
  EXPECT_EQ(shown.CompletedBytes, 7);
  EXPECT_EQ(shown.TotalFiles, 3);
  EXPECT_FALSE(shown.CanCancel);

  auto end = End(job.ID);
  EXPECT_EQ(end.State, "canceled");
  EXPECT_EQ(end.Phase, "canceled");
  EXPECT_EQ(end.Error, "");
  EXPECT_TRUE(end.OutputPaths.empty());
  EXPECT_TRUE(Names(media_) == std::vector<std::string>{".zevarizov"}) << Names(media_).size();
  ExpectNoJobStages();

  // Cancelling a finished job dismisses it.
  auto [dismissed, dismiss_err] = Jobs().CancelFileOperation(Bg(), job.ID);
  ASSERT_TRUE(dismiss_err.has_value());
  EXPECT_EQ(dismissed.State, "canceled");
  auto gone = Jobs().FileOperationStatus(Bg(), job.ID);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrFileOpNotFound));
  EXPECT_TRUE(Jobs().CancelFileOperation(Bg(), job.ID).second.error().Is(ErrFileOpNotFound));
}

TEST_F(FileOpsTest, ACancelWhileCommittingIsRefusedAndTheJobCompletes) {
  Open();
  gate_.Install(Jobs(), "committing");
  auto job = Start("move", {"a.txt"}, "@media");
  ASSERT_TRUE(gate_.Reached());
  auto [st, err] = Jobs().CancelFileOperation(Bg(), job.ID);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Is(ErrFileOpCommitting));
  EXPECT_EQ(st.Phase, "committing");
  gate_.Open();
  auto end = End(job.ID);
  EXPECT_EQ(end.State, "complete");
  EXPECT_EQ(end.OutputPaths, std::vector<std::string>{"@media/a.txt"});
  EXPECT_EQ(ReadFile(Media("a.txt")), "hello");
  EXPECT_FALSE(base::Exists(Home("a.txt")));
}

TEST_F(FileOpsTest, PlanningRefusesWhatTheSynchronousOperationsRefuse) {
  WriteFile(Home("a/b/z"), "z");
  WriteFile(Home("a/x"), "1");
  WriteFile(Home("b/x"), "2");
  WriteFile(Home("d/a.txt"), "taken");
  Open();
  struct Case {
    bool move;
    std::vector<std::string> paths;
    std::string dest;
    std::string message;  // empty: planned
  } cases[] = {
      {false, {"f"}, "", "destination already exists: f"},
      {false, {"f"}, "@home", "destination already exists: @home/f"},
      {false, {"a"}, "a/b", "cannot move a folder into itself: a"},
      {true, {"@home/a"}, "a/b", "cannot move a folder into itself: @home/a"},
      {false, {"a", "a/b"}, "@media", "cannot operate on a together with a/b"},
      {false, {"a/x", "b/x"}, "@media", "destination already exists: @media/x"},
      {false, {"a.txt"}, "d", "destination already exists: @home/d/a.txt"},
      {false, {"nothing"}, "d", "file not found"},
      {false, {"@home"}, "d", "the project root itself cannot be changed"},
      {false, {"a.txt"}, "missing", "file not found"},
      {true, {"f"}, "@home", ""},
  };
  for (const auto& c : cases) {
    auto plans = Jobs().planFileTransfers(Bg(), c.paths, c.dest, c.move);
    if (c.message.empty()) {
      ASSERT_TRUE(plans.has_value()) << plans.error().Message();
      EXPECT_TRUE(plans->empty());
      continue;
    }
    ASSERT_FALSE(plans.has_value()) << c.paths.front() << " -> " << c.dest;
    EXPECT_EQ(plans.error().Message(), c.message);
  }

  // A failure of the job body is the job's end, not the start's.
  auto failed = Run("copy", {"nothing"}, "d");
  EXPECT_EQ(failed.State, "failed");
  EXPECT_EQ(failed.Phase, "failed");
  EXPECT_EQ(failed.Error, "file not found");
  EXPECT_TRUE(failed.OutputPaths.empty());
  // A move whose sources are already in place completes with nothing to show.
  auto in_place = Run("move", {"d/a.txt"}, "d");
  EXPECT_EQ(in_place.State, "complete");
  EXPECT_TRUE(in_place.OutputPaths.empty());
}

TEST_F(FileOpsTest, ASourceChangedDuringTheTransferFailsTheJob) {
  Open();
  gate_.Install(Jobs(), "sized", [&] { WriteFile(Home("a.txt"), "changed"); });
  auto end = Run("copy", {"a.txt"}, "@media");
  EXPECT_EQ(end.State, "failed");
  EXPECT_EQ(end.Error, "@home/a.txt changed during transfer; retry");
  EXPECT_FALSE(base::Exists(Media("a.txt")));
  ExpectNoJobStages();
}

TEST_F(FileOpsTest, AnotherEngineOpeningLeavesARunningJobsStageAlone) {
  Open();
  std::vector<std::string> during;
  Status other_open;
  gate_.Install(Jobs(), "staged", [&] {
    // Another command opens the project while the copies wait in the job's stage.
    auto other = Engine::Open(root_);
    other_open = other ? Status{} : Status(Fail(other.error()));
    if (other) (void)(*other)->Close();
    during = JobStages(media_);
  });
  auto end = Run("move", {"a.txt", "f"}, "@media");
  ASSERT_TRUE(other_open.has_value()) << other_open.error().Message();
  EXPECT_EQ(during.size(), 1u) << "the other engine's open took the running job's stage";
  EXPECT_EQ(end.State, "complete") << end.Error;
  EXPECT_EQ(ReadFile(Media("f/y")), "345");
  ExpectNoJobStages();
  EXPECT_EQ(Names(StageRoot(media_)), std::vector<std::string>{std::string(kFileOperationOwnerFile)});
}

TEST_F(FileOpsTest, AMoveAcrossVolumesHoldsItsSourcesDuringTheCommit) {
  Open();
  std::vector<heldFileOperationSource> held;
  std::string hold_stage;
  gate_.Install(Jobs(), "committing", [&] {
    ASSERT_EQ(JobStages(root_).size(), 1u);
    hold_stage = base::Join(StageRoot(root_), JobStages(root_).front());
    ASSERT_TRUE(json::Decode(ReadFile(base::Join(hold_stage, kHeldSourcesFile)), held).has_value());
  });
  auto end = Run("move", {"a.txt", "f"}, "@media");
  EXPECT_EQ(end.State, "complete") << end.Error;
  EXPECT_EQ(end.OutputPaths, (std::vector<std::string>{"@media/a.txt", "@media/f"}));
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].Kind, "move");
  EXPECT_EQ(held[0].Original, Home("a.txt"));
  EXPECT_EQ(held[0].Destination, Media("a.txt"));
  EXPECT_EQ(held[0].Hold, base::Join(hold_stage, "held-0"));
  EXPECT_EQ(held[0].SourceZAR, "@home/a.txt");
  EXPECT_EQ(held[0].DestZAR, "@media/a.txt");
  EXPECT_EQ(held[1].Hold, base::Join(hold_stage, "held-1"));
  EXPECT_EQ(ReadFile(Media("f/x")), "12");
  EXPECT_FALSE(base::Exists(Home("f")));
  ExpectNoJobStages();
}

TEST_F(FileOpsTest, AMoveInsideOneVolumeCopiesNothingButRecordsItsPaths) {
  Open();
  std::vector<std::string> stage_at_commit;
  std::vector<committedFileOperationPath> recorded;
  CaptureHomeStageAtCommit(stage_at_commit, recorded);
  auto end = Run("move", {"a.txt", "f"}, "d");
  EXPECT_EQ(end.State, "complete") << end.Error;
  EXPECT_EQ(end.OutputPaths, (std::vector<std::string>{"@home/d/a.txt", "@home/d/f"}));
  EXPECT_FALSE(gate_.Passed("sized"));
  auto staged = gate_.At("staged");
  EXPECT_EQ(staged.Phase, "verifying");
  EXPECT_EQ(staged.CompletedBytes + staged.TotalBytes + staged.CompletedFiles + staged.TotalFiles, 0);
  EXPECT_EQ(stage_at_commit, std::vector<std::string>{std::string(kCommitPathsFile)});
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1].Kind, "move");
  EXPECT_EQ(recorded[1].Source, "@home/f");
  EXPECT_EQ(recorded[1].Destination, "@home/d/f");
  EXPECT_FALSE(recorded[1].Held);
  EXPECT_EQ(ReadFile(Home("d/f/y")), "345");
  ExpectNoJobStages();
}

TEST_F(FileOpsTest, TrashOfHomeFilesFilesEachOnceCopyingNothing) {
  Open();
  std::vector<std::string> stage_at_commit;
  std::vector<committedFileOperationPath> recorded;
  CaptureHomeStageAtCommit(stage_at_commit, recorded);
  auto end = Run("trash", {"a.txt", "@home/a.txt", "a.txt"});
  EXPECT_EQ(end.State, "complete") << end.Error;
  ASSERT_EQ(end.TrashItems.size(), 1u);
  EXPECT_EQ(end.TrashItems[0].Original, "@home/a.txt");
  EXPECT_EQ(end.TrashItems[0].Size, 5);
  auto sized = gate_.At("planned");
  EXPECT_EQ(sized.Phase, "sizing");
  EXPECT_EQ(sized.CompletedBytes, 5);
  EXPECT_EQ(sized.TotalBytes, 5);
  EXPECT_FALSE(gate_.Passed("staged"));
  EXPECT_TRUE(gate_.Passed("committing"));
  EXPECT_EQ(stage_at_commit, std::vector<std::string>{std::string(kCommitPathsFile)});
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].TrashID, end.TrashItems[0].ID);
  EXPECT_EQ(recorded[0].Size, 5);
  ExpectNoJobStages();
  EXPECT_FALSE(base::Exists(Home("a.txt")));

  auto overlap = Run("trash", {"f", "f/x"});
  EXPECT_EQ(overlap.State, "failed");
  EXPECT_EQ(overlap.Error, "cannot operate on @home/f together with @home/f/x");
  EXPECT_TRUE(base::Exists(Home("f/x")));
}

TEST_F(FileOpsTest, TrashOfAFolderOnAnotherVolumeHoldsItOnItsOwnVolume) {
  WriteFile(Media("g/x"), "gx");
  Open();
  std::string manifest;
  std::vector<std::string> payloads;
  gate_.Install(Jobs(), "committing", [&] {
    ASSERT_EQ(JobStages(media_).size(), 1u);
    ASSERT_EQ(JobStages(root_).size(), 1u);
    manifest = ReadFile(base::Join(StageRoot(media_), JobStages(media_).front(), kHeldSourcesFile));
    payloads = Names(base::Join(StageRoot(root_), JobStages(root_).front()));
  });
  auto end = Run("trash", {"@media/g"});
  EXPECT_EQ(end.State, "complete") << end.Error;
  ASSERT_EQ(end.TrashItems.size(), 1u);
  EXPECT_EQ(end.TrashItems[0].Original, "@media/g");
  EXPECT_EQ(end.TrashItems[0].Size, 2);
  std::vector<heldFileOperationSource> held;
  ASSERT_TRUE(json::Decode(manifest, held).has_value()) << manifest;
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].Kind, "trash");
  EXPECT_EQ(manifest.find("destZar"), std::string::npos);
  EXPECT_EQ(held[0].Destination, trash::PayloadPath(root_, end.TrashItems[0].ID));
  EXPECT_EQ(payloads, (std::vector<std::string>{std::string(kCommitPathsFile), "payload-0"}));
  EXPECT_FALSE(base::Exists(Media("g")));
  EXPECT_EQ(ReadFile(base::Join(trash::PayloadPath(root_, end.TrashItems[0].ID), "x")), "gx");
  ExpectNoJobStages();
}

TEST_F(FileOpsTest, ATrashJobCancelledWhileSizingFilesNothing) {
  Open();
  gate_.Install(Jobs(), "planned");
  auto job = Start("trash", {"a.txt"});
  ASSERT_TRUE(gate_.Reached());
  EXPECT_EQ(gate_.At("planned").Phase, "sizing");
  ASSERT_TRUE(Jobs().CancelFileOperation(Bg(), job.ID).second.has_value());
  auto end = End(job.ID);
  EXPECT_EQ(end.State, "canceled");
  EXPECT_TRUE(end.TrashItems.empty());
  EXPECT_TRUE(engine_->Trash().TrashList(Bg()).value().empty());
  EXPECT_EQ(ReadFile(Home("a.txt")), "hello");
}

TEST_F(FileOpsTest, PruningRemovesTheOldestFinishedJobButNeverANotice) {
  WriteFile(Home("d/n.txt"), "n");
  Open();
  // A move of a file already in its folder ends at once.
  std::vector<std::string> ids;
  for (int i = 0; i < 33; ++i) ids.push_back(Run("move", {"d/n.txt"}, "d").ID);
  EXPECT_EQ(Listed(), 32u);
  EXPECT_FALSE(Jobs().FileOperationStatus(Bg(), ids.front()).has_value());
  EXPECT_TRUE(Jobs().FileOperationStatus(Bg(), ids[1]).has_value());
  ASSERT_TRUE(engine_->Close().has_value());
  engine_.reset();

  // Thirty-two notices and one job: nothing can be pruned.
  WriteFile(base::Join(StageRoot(root_), kFileOperationOwnerFile), kFileOperationOwnerText);
  for (int i = 0; i < 32; ++i) {
    FileOperationStatus n;
    n.ID = "recovery-job-0000000000000000-" + std::to_string(i);
    n.Kind = "move";
    // One edited by hand to read "running": it has no task, and can only be dismissed.
    n.State = i == 7 ? "running" : "failed";
    n.Phase = "recovered";
    n.Paths = {"@home/x"};
    WriteFile(base::Join(StageRoot(root_), n.ID + ".json"), json::Encode(n).value());
  }
  Open();
  EXPECT_EQ(Listed(), 32u);
  Run("move", {"d/n.txt"}, "d");
  EXPECT_EQ(Listed(), 33u);

  // A dismissed notice is gone for good.
  const std::string id = "recovery-job-0000000000000000-7";
  auto [st, err] = Jobs().CancelFileOperation(Bg(), id);
  ASSERT_TRUE(err.has_value()) << err.error().Message();
  EXPECT_EQ(st.Phase, "recovered");
  EXPECT_FALSE(base::Exists(base::Join(StageRoot(root_), id + ".json")));
  ASSERT_TRUE(engine_->Close().has_value());
  engine_.reset();
  Open();
  EXPECT_EQ(Listed(), 31u);
  EXPECT_FALSE(Jobs().FileOperationStatus(Bg(), id).has_value());
}

TEST_F(FileOpsTest, CloseCancelsAJobBeforeItsCommitAndWaitsForACommittingOne) {
  Open();
  gate_.Install(Jobs(), "sized");
  auto copying = Start("copy", {"a.txt"}, "@media");
  ASSERT_TRUE(gate_.Reached());
  ASSERT_TRUE(engine_->Close().has_value());
  EXPECT_EQ(Jobs().FileOperationStatus(Bg(), copying.ID)->State, "canceled");
  EXPECT_FALSE(base::Exists(Media("a.txt")));
  engine_->FileOps().boundaryHook = nullptr;
  engine_.reset();

  Open();
  // A commit under way is waited for; whatever it did, each file is whole in one place.
  Gate slow;
  slow.Install(Jobs(), "committing", [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
  auto committing = Start("copy", {"a.txt"}, "@media");
  while (Jobs().FileOperationStatus(Bg(), committing.ID)->Phase != "committing") {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(engine_->Close().has_value());
  EXPECT_NE(Jobs().FileOperationStatus(Bg(), committing.ID)->State, "running");
  EXPECT_EQ(ReadFile(Home("a.txt")), "hello");
  EXPECT_TRUE(!base::Exists(Media("a.txt")) || ReadFile(Media("a.txt")) == "hello");
  ExpectNoJobStages();
  engine_->FileOps().boundaryHook = nullptr;
  engine_.reset();

  // A commit that outlasts the close deadline fails the close, which can be run again.
  Open();
  Gate stuck;
  stuck.Install(Jobs(), "committing");
  auto held = Start("move", {"f"}, "@media");
  ASSERT_TRUE(stuck.Reached());
  engine_->setCloseTimeout(std::chrono::milliseconds(100));
  auto closed = engine_->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "file operations did not stop before stores close: context deadline exceeded");
  stuck.Open();
  EXPECT_NE(End(held.ID).State, "running");
  ASSERT_TRUE(engine_->Close().has_value());
  EXPECT_EQ(ReadFile(base::Exists(Home("f")) ? Home("f/y") : Media("f/y")), "345");
  ExpectNoJobStages();
  engine_->FileOps().boundaryHook = nullptr;
}

// Periodic tasks fail alike on every tick; the log gets each failure once.
TEST_F(FileOpsTest, BackgroundErrorsAreLoggedOncePerTaskAndMessage) {
  Open();
  Core& core = engine_->core();
  const Error full = Errorf("cleanup %s: %w", "/v", base::ErrPermission);
  core.logBackgroundError("binary cleanup", full);  // no log yet: nothing kept
  auto log = applog::Open(project::Dir(root_));
  ASSERT_TRUE(log.has_value()) << log.error().Message();
  engine_->SetLog(*log);
  for (int tick = 0; tick < 3; ++tick) core.logBackgroundError("binary cleanup", full);
  core.logBackgroundError("binary lease", full);
  core.logBackgroundError("binary cleanup", Error("another failure"));
  engine_->SetLog(nullptr);
  ASSERT_TRUE((*log)->Close().has_value());

  const std::string text = ReadFile(applog::LivePath(project::Dir(root_)));
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("background-task-failed"), 3u) << text;
  EXPECT_EQ(count("cleanup /v: permission denied"), 2u) << text;
  EXPECT_EQ(count("another failure"), 1u) << text;
}

// ---- Stages and recovery ----

TEST(FileOperationStages, ANewStageRootIsPrivateAndMarkedAndALinkedLevelIsRefused) {
  zar::testing::TempDir tmp;
  auto root = fileOperationStageDir(tmp.Path());
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  EXPECT_EQ(*root, StageRoot(tmp.Path()));
  struct stat st {};
  ASSERT_EQ(::stat(root->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string marker = base::Join(*root, kFileOperationOwnerFile);
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(marker), "ZAR private file operation stages v1\n");
  auto job = createFileOperationStage(tmp.Path(), "0123456789abcdef");
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(*job, base::Join(*root, "job-0123456789abcdef"));
  auto twice = createFileOperationStage(tmp.Path(), "0123456789abcdef");
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().Message().starts_with("create file operation stage: ")) << twice.error().Message();

  ASSERT_TRUE(base::MkdirAll(tmp.Path("elsewhere")).has_value());
  ASSERT_TRUE(base::MkdirAll(tmp.Path("linked")).has_value());
  ASSERT_EQ(::symlink(tmp.Path("elsewhere").c_str(), tmp.Path("linked/.zevarizov").c_str()), 0);
  auto linked = createFileOperationStage(tmp.Path("linked"), "0123456789abcdef");
  ASSERT_FALSE(linked.has_value());
  EXPECT_TRUE(linked.error().Is(files::ErrPathEscapes));
  EXPECT_TRUE(Names(tmp.Path("elsewhere")).empty());
}

// A job stage of a move from the media volume to the home volume, as a crash leaves it.
class RecoveryTest : public FileOpsTest {
 protected:
  std::string Job() const { return base::Join(StageRoot(media_), "job-00000000000000aa"); }
  void Marker(std::string_view text = kFileOperationOwnerText) {
    WriteFile(base::Join(StageRoot(media_), kFileOperationOwnerFile), text);
  }
  heldFileOperationSource Held() const {
    return {Media("m.txt"), Home("d/m.txt"), base::Join(Job(), "held-0"), "@media/m.txt", "@home/d/m.txt", "move"};
  }
  void Stage(const std::vector<heldFileOperationSource>& held, bool committed) {
    Marker();
    WriteFile(base::Join(Job(), "held-0"), "moved bytes");
    WriteFile(base::Join(Job(), kHeldSourcesFile), json::Encode(held).value());
    if (committed) WriteFile(base::Join(Job(), kCommittedFile), "1\n");
  }
  Result<std::shared_ptr<Engine>> TryOpen() { return Engine::Open(root_); }
};

TEST_F(RecoveryTest, HeldSourcesAreRestoredOrReleasedAsTheirCommitStood) {
  struct Case {
    std::string name;
    bool committed, dest, source;
    std::string kind;
    std::string notice;   // expected notice text; empty: none
    std::string failure;  // expected open failure prefix; empty: opens
  } cases[] = {
      {"undone, both copies", false, true, false, "move",
       "An interrupted move restored @media/m.txt. @home/d/m.txt also exists. Review both before you retry.", ""},
      {"undone, trash", false, true, false, "trash",
       "An interrupted Trash operation restored @media/m.txt. Trash payload m.txt also exists. Review it before you "
       "retry.",
       ""},
      {"undone quietly", false, false, false, "move", "", ""},
      {"finished", true, true, false, "move", "", ""},
      {"finished without its destination", true, false, false, "move", "",
       "committed destination missing for " + Job() + ": "},
      {"source beside its backup", false, true, true, "move", "",
       "recover " + Media("m.txt") + ": source and private backup both exist; inspect them before removing the backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveAll(StageRoot(media_)).has_value());
    ASSERT_TRUE(base::RemoveAll(Media("m.txt")).has_value());
    ASSERT_TRUE(base::RemoveAll(Home("d/m.txt")).has_value());
    auto held = Held();
    held.Kind = c.kind;
    Stage({held}, c.committed);
    if (c.dest) WriteFile(Home("d/m.txt"), "moved bytes");
    if (c.source) WriteFile(Media("m.txt"), "source bytes");

    auto e = TryOpen();
    if (!c.failure.empty()) {
      ASSERT_FALSE(e.has_value());
      EXPECT_TRUE(e.error().Message().starts_with(c.failure)) << e.error().Message();
      EXPECT_TRUE(base::Exists(base::Join(Job(), "held-0")));
      continue;
    }
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    engine_ = *e;
    EXPECT_FALSE(base::Exists(Job()));
    EXPECT_EQ(ReadFile(Media("m.txt")), c.committed ? "" : "moved bytes");
    auto all = Jobs().FileOperations(Bg()).value();
    if (c.notice.empty()) {
      EXPECT_TRUE(all.empty());
    } else {
      ASSERT_EQ(all.size(), 1u);
      const auto& n = all[0];
      EXPECT_EQ(n.ID, "recovery-job-00000000000000aa-0");
      EXPECT_EQ(n.Kind, c.kind);
      EXPECT_EQ(n.State, "failed");
      EXPECT_EQ(n.Phase, "recovered");
      EXPECT_EQ(n.Paths, std::vector<std::string>{"@media/m.txt"});
      EXPECT_EQ(n.Dest, "@home/d/m.txt");
      EXPECT_FALSE(n.CanCancel);
      EXPECT_EQ(n.Error, c.notice);
      EXPECT_TRUE(base::Exists(base::Join(StageRoot(media_), n.ID + ".json")));
    }
    ASSERT_TRUE(engine_->Close().has_value());
    engine_.reset();
  }
}

TEST_F(RecoveryTest, AStageRootOrRecordThatIsNotOursRefusesTheOpen) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string failure;
  } cases[] = {
      {"no marker", [&] { ASSERT_TRUE(base::MkdirAll(Job()).has_value()); }, ""},
      {"foreign marker", [&] { Marker("someone else\n"); },
       "file operation stage directory has an unknown owner: " + StageRoot(media_)},
      {"marker not a file", [&] { ASSERT_TRUE(base::MkdirAll(base::Join(StageRoot(media_), "OWNER")).has_value()); },
       "file operation stage marker is not a regular file: " + base::Join(StageRoot(media_), "OWNER")},
      {"notice not recovered",
       [&] {
         Marker();
         WriteFile(base::Join(StageRoot(media_), "recovery-x.json"), R"({"id":"recovery-x","phase":"failed"})");
       },
       "invalid recovery status " + base::Join(StageRoot(media_), "recovery-x.json")},
      {"notice unreadable",
       [&] {
         Marker();
         WriteFile(base::Join(StageRoot(media_), "recovery-x.json"), "{");
       },
       "read recovery status " + base::Join(StageRoot(media_), "recovery-x.json") + ": "},
      {"manifest a folder",
       [&] {
         Marker();
         ASSERT_TRUE(base::MkdirAll(base::Join(Job(), kHeldSourcesFile)).has_value());
       },
       "invalid recovery manifest " + base::Join(Job(), kHeldSourcesFile)},
      {"manifest damaged",
       [&] {
         Marker();
         WriteFile(base::Join(Job(), kHeldSourcesFile), "[{");
       },
       "recover " + Job() + ": "},
      {"hold outside its job",
       [&] {
         auto h = Held();
         h.Hold = Media("elsewhere");
         Stage({h}, false);
       },
       "invalid private hold in " + base::Join(Job(), kHeldSourcesFile)},
      {"hold is the job",
       [&] {
         auto h = Held();
         h.Hold = Job();
         Stage({h}, false);
       },
       "invalid private hold in " + base::Join(Job(), kHeldSourcesFile)},
      {"source outside the volumes",
       [&] {
         auto h = Held();
         h.Original = base::Join(tmp_, "outside/m.txt");
         Stage({h}, false);
       },
       "invalid source path in " + base::Join(Job(), kHeldSourcesFile)},
      {"destination outside the volumes",
       [&] {
         auto h = Held();
         h.Destination = Media("../x");
         Stage({h}, false);
       },
       "invalid destination path in " + base::Join(Job(), kHeldSourcesFile)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveAll(StageRoot(media_)).has_value());
    c.make();
    auto e = TryOpen();
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().Message().starts_with(c.failure)) << e.error().Message();
  }
  // The missing marker is the inspection's own "does not exist".
  ASSERT_TRUE(base::RemoveAll(StageRoot(media_)).has_value());
  ASSERT_TRUE(base::MkdirAll(StageRoot(media_)).has_value());
  auto e = TryOpen();
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().Is(base::ErrNotExist));
}

TEST_F(RecoveryTest, AReadingEngineOpensAProjectWhoseStagesItMayNotList) {
  Stage({Held()}, false);
  for (const std::string& dir : {tmp_, root_, Home(".zevarizov"), media_, Media(".zevarizov")}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod(Home(".zevarizov/config.toml").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(StageRoot(media_).c_str(), 0700), 0);
  zar::testing::ProbeResult probe = zar::testing::RunAsNobody([&](std::string& text) {
    auto e = Engine::Open(root_, EngineOptions{.ForReading = true});
    if (!e) {
      text = e.error().Message();
      return 1;
    }
    (void)(*e)->Close();
    return 0;
  });
  EXPECT_EQ(probe.code, 0) << probe.text;
  // Its owner's own open restores the held source.
  Open();
  EXPECT_EQ(ReadFile(Media("m.txt")), "moved bytes");
  EXPECT_FALSE(base::Exists(Job()));
}

TEST_F(RecoveryTest, AJobStageWithOnlyPayloadsIsDeleted) {
  Marker();
  WriteFile(base::Join(Job(), "payload-0"), "copied");
  Open();
  EXPECT_FALSE(base::Exists(Job()));
  EXPECT_EQ(Names(StageRoot(media_)), std::vector<std::string>{"OWNER"});
  EXPECT_EQ(Listed(), 0u);
}

// A commit a crash cut short, as its recorded paths and the disk show it: the index,
// the tags and the trash rows follow the disk, and a rename inside one volume stays.
class RecordedCommitTest : public RecoveryTest {
 protected:
  std::string HomeJob() const { return base::Join(StageRoot(root_), "job-00000000000000bb"); }
  void Record(const std::vector<committedFileOperationPath>& paths, bool committed) {
    WriteFile(base::Join(StageRoot(root_), kFileOperationOwnerFile), kFileOperationOwnerText);
    WriteFile(base::Join(HomeJob(), kCommitPathsFile), json::Encode(paths).value());
    if (committed) WriteFile(base::Join(HomeJob(), kCommittedFile), "1\n");
  }
  bool IndexHas(std::string_view path) {
    auto lk = engine_->lock();
    auto rp = engine_->core().resolveNameLocked(path).value();
    auto st = engine_->core().ensureVolumeIndexLocked(rp.volume, true).value();
    auto row = st->GetVolume(rp.volume, rp.canonical).value();
    return row.has_value();
  }
  size_t TagsOn(std::string_view path) { return engine_->Tags().TagsFor(Bg(), path).value().size(); }
  void Prepare(const std::vector<std::string>& tagged) {
    OpenScanned({"home", "media"});
    for (const auto& p : tagged) ASSERT_TRUE(engine_->Tags().TagPath(Bg(), p, "keep").has_value()) << p;
    ASSERT_TRUE(engine_->Close().has_value());
    engine_.reset();
  }
};

TEST_F(RecordedCommitTest, ARenameInsideOneVolumeStaysWhereTheCrashLeftIt) {
  for (bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed" : "cut short");
    ASSERT_TRUE(base::RemoveAll(Home("d")).has_value());
    WriteFile(Home("a.txt"), "hello");
    WriteFile(Home("f/x"), "12");
    WriteFile(Home("f/y"), "345");
    ASSERT_TRUE(base::MkdirAll(Home("d")).has_value());
    Prepare({"a.txt", "f/x"});
    // a.txt was renamed, its tags not yet moved; f was never reached.
    ASSERT_EQ(::rename(Home("a.txt").c_str(), Home("d/a.txt").c_str()), 0);
    Record({{"move", "@home/a.txt", "@home/d/a.txt", "", 0, false}, {"move", "@home/f", "@home/d/f", "", 0, false}},
           committed);

    Open();
    ASSERT_TRUE(engine_);
    EXPECT_FALSE(base::Exists(HomeJob()));
    EXPECT_TRUE(IndexHas("@home/d/a.txt"));
    EXPECT_FALSE(IndexHas("@home/a.txt"));
    EXPECT_TRUE(IndexHas("@home/f/x"));
    EXPECT_FALSE(IndexHas("@home/d/f/x"));
    EXPECT_EQ(TagsOn("@home/d/a.txt"), 1u);
    EXPECT_EQ(TagsOn("@home/f/x"), 1u);
    auto notice = Jobs().FileOperationStatus(Bg(), "recovery-job-00000000000000bb-moved-0");
    if (committed) {
      EXPECT_FALSE(notice.has_value());
    } else {
      ASSERT_TRUE(notice.has_value()) << notice.error().Message();
      EXPECT_EQ(notice->Phase, "recovered");
      EXPECT_EQ(notice->Error,
                "An interrupted move moved @home/a.txt to @home/d/a.txt. Check the rest of the selection before you "
                "retry.");
      EXPECT_EQ(Listed(), 1u);
      EXPECT_TRUE(Jobs().CancelFileOperation(Bg(), notice->ID).second.has_value());
    }
    ASSERT_TRUE(engine_->Close().has_value());
    engine_.reset();
  }
}

TEST_F(RecordedCommitTest, ASourceRestoredFromItsHoldGetsItsTagsBack) {
  // The commit had moved the file and its tags to the destination when it was killed.
  WriteFile(Home("d/m.txt"), "moved bytes");
  Prepare({"@home/d/m.txt"});
  Stage({Held()}, false);
  Open();
  ASSERT_TRUE(engine_);
  EXPECT_EQ(ReadFile(Media("m.txt")), "moved bytes");
  EXPECT_TRUE(IndexHas("@media/m.txt"));
  EXPECT_TRUE(IndexHas("@home/d/m.txt"));
  EXPECT_EQ(TagsOn("@media/m.txt"), 1u);
  EXPECT_EQ(TagsOn("@home/d/m.txt"), 0u);
}

TEST_F(RecordedCommitTest, TrashRowsFollowThePayloadsThere) {
  Prepare({});
  const std::string filed = "00000000000000cc", unfiled = "00000000000000dd";
  // a.txt reached the trash without its row; f/x kept its place though a row was made.
  ASSERT_TRUE(base::MkdirAll(base::Join(root_, ".zevarizov", "trash")).has_value());
  ASSERT_EQ(::rename(Home("a.txt").c_str(), trash::PayloadPath(root_, filed).c_str()), 0);
  {
    auto ts = trash::Store::Open(trash::StorePath(root_)).value();
    trash::Item stray{unfiled, "@home/f/x", "x", "file", 2, base::Time::Now(), "removed"};
    ASSERT_TRUE(ts->Insert(stray).has_value());
    ASSERT_TRUE(ts->Close().has_value());
  }
  Record({{"trash", "@home/a.txt", "", filed, 5, false}, {"trash", "@home/f/x", "", unfiled, 2, false}}, false);
  Open();
  ASSERT_TRUE(engine_);
  auto items = engine_->Trash().TrashList(Bg()).value();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ID, filed);
  EXPECT_EQ(items[0].Original, "@home/a.txt");
  EXPECT_EQ(items[0].Kind, "file");
  EXPECT_EQ(items[0].Size, 5);
  EXPECT_FALSE(IndexHas("@home/a.txt"));
  EXPECT_TRUE(IndexHas("@home/f/x"));
  EXPECT_EQ(engine_->Search().SearchHitCount(Bg(), "hello", "", "", {}).value(), 0);
  EXPECT_EQ(Listed(), 0u);
}

// ---- Crash injection ----

// A job killed with SIGKILL at one of its boundaries, and the project reopened.
struct CrashCase {
  std::string kind;
  std::string boundary;
};

class CrashTest : public FileOpsTest, public ::testing::WithParamInterface<CrashCase> {
 protected:
  // Runs the job in a child process on its own engine, and kills it once it stands at
  // the boundary.
  void CrashAt(const CrashCase& c, const std::vector<std::string>& paths, const std::string& dest) {
    auto r = zar::testing::KillChildAt([&](const std::function<void()>& reached) {
      auto e = Engine::Open(root_);
      if (!e) ::_exit(2);
      (*e)->FileOps().boundaryHook = [reached, at = c.boundary](std::string_view b, const base::Context&) {
        if (b != at) return;
        reached();
        for (;;) ::pause();
      };
      auto st = (*e)->FileOps().StartFileOperation(Bg(), c.kind, paths, dest);
      if (!st) ::_exit(3);
      for (;;) {
        auto now = (*e)->FileOps().FileOperationStatus(Bg(), st->ID);
        if (!now || now->State != "running") ::_exit(4);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    ASSERT_TRUE(r.reached) << "the job never reached " << c.boundary << " (" << r.Describe() << ")";
    ASSERT_TRUE(r.killed) << r.Describe();
  }
  // Where a file with the expected content is after recovery: 0, 1 or 2 places.
  static int Copies(const std::vector<std::string>& places, const std::string& content) {
    int n = 0;
    for (const auto& p : places) {
      if (!base::Exists(p)) continue;
      EXPECT_EQ(ReadFile(p), content) << p << " is torn";
      ++n;
    }
    return n;
  }
  bool NoticeNames(const std::vector<std::string>& words) {
    auto all = Jobs().FileOperations(Bg()).value();
    for (const auto& n : all) {
      if (n.Phase != "recovered") continue;
      bool every = true;
      for (const auto& w : words) every = every && n.Error.find(w) != std::string::npos;
      if (every) return true;
    }
    for (const auto& n : all) ADD_FAILURE() << n.ID << ": " << n.Error;
    return false;
  }
};

TEST_P(CrashTest, EveryFileSurvivesAKillAtEachBoundary) {
  const CrashCase& c = GetParam();
  const std::map<std::string, std::string> files = {{"a.txt", "hello"}, {"f/x", "12"}, {"f/y", "345"}};
  if (c.kind == "trash") {
    for (const auto& [rel, content] : files) WriteFile(Media(rel), content);
    CrashAt(c, {"@media/a.txt", "@media/f"}, "");
  } else {
    CrashAt(c, {"a.txt", "f"}, "@media");
  }
  auto e = Engine::Open(root_);
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  engine_ = *e;
  ExpectNoJobStages();

  // Trash payloads by the name of their item (a file, or the folder "f").
  std::vector<std::string> payloads;
  for (const auto& id : Names(base::Join(root_, ".zevarizov", "trash"))) {
    payloads.push_back(base::Join(root_, ".zevarizov", "trash", id));
  }
  for (const auto& [rel, content] : files) {
    SCOPED_TRACE(rel);
    const std::string top = rel.substr(0, rel.find('/'));
    std::vector<std::string> places;
    if (c.kind == "trash") {
      places.push_back(Media(rel));
      for (const auto& p : payloads) places.push_back(rel == top ? p : base::Join(p, rel.substr(top.size() + 1)));
    } else {
      places = {Home(rel), Media(rel)};
    }
    // Payload folders of a.txt hold no f/x: only real entries count.
    int n = 0;
    for (const auto& p : places) {
      if (base::Exists(p) && !base::Lstat(p)->IsDir() && ReadFile(p) == content) ++n;
    }
    EXPECT_GE(n, 1) << "lost at " << c.boundary;
    if (c.kind == "move" && n == 2) {
      EXPECT_TRUE(NoticeNames({"@home/" + top, "@media/" + top})) << "no notice at " << c.boundary;
    }
    if (c.kind == "trash" && n == 2) {
      EXPECT_TRUE(NoticeNames({"@media/" + top})) << "no notice at " << c.boundary;
    }
    if (c.kind == "copy") {
      EXPECT_EQ(Copies({Home(rel)}, content), 1);
    }
  }
}

std::vector<CrashCase> CrashCases() {
  std::vector<CrashCase> out;
  for (const char* b : {"planned", "sized", "staged", "held", "committing", "committed", "marked", "released"}) {
    out.push_back({"move", b});
    out.push_back({"trash", b});
  }
  for (const char* b : {"planned", "sized", "staged", "committing", "committed"}) out.push_back({"copy", b});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Boundaries, CrashTest, ::testing::ValuesIn(CrashCases()),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                           return info.param.kind + "_" + info.param.boundary;
                         });


// ---- Kills at random moments of the commit ----

// One kind of job over a tree of a few hundred files.
struct CommitKillCase {
  std::string name;
  std::string kind;
  std::string dest;
  bool media_items = false;  // trash: items of the media volume join the selection
};
void PrintTo(const CommitKillCase& c, std::ostream* os) { *os << c.name; }

class CommitKillTest : public FileOpsTest, public ::testing::WithParamInterface<CommitKillCase> {
 protected:
  static constexpr int kFolders = 4, kFilesPerFolder = 60, kLooseFiles = 10;

  // A new project with the tree scanned and a few of its files tagged, engine closed.
  void Fresh() {
    if (engine_) {
      ASSERT_TRUE(engine_->Close().has_value());
    }
    engine_.reset();
    ASSERT_TRUE(base::RemoveAll(root_).has_value());
    ASSERT_TRUE(base::RemoveAll(media_).has_value());
    ASSERT_TRUE(base::MkdirAll(base::Join(root_, ".zevarizov")).has_value());
    ASSERT_TRUE(base::MkdirAll(Home("d")).has_value());
    ASSERT_TRUE(base::MkdirAll(media_).has_value());
    AddVolume("media", media_);
    selection_.clear();
    contents_.clear();
    auto tree = [&](const std::string& vol, const std::string& top, int folders, int loose) {
      const std::string at = vol == "home" ? root_ : media_;
      for (int f = 0; f < folders; ++f) {
        for (int i = 0; i < kFilesPerFolder; ++i) {
          const std::string rel = fmt::format("{}/s{}/zebra-{}.txt", top, f, i);
          contents_["@" + vol + "/" + rel] = fmt::format("zebra {} {} {}\n", vol, f, i);
          WriteFile(base::Join(at, rel), contents_["@" + vol + "/" + rel]);
        }
        selection_.push_back(fmt::format("@{}/{}/s{}", vol, top, f));
      }
      for (int i = 0; i < loose; ++i) {
        const std::string rel = fmt::format("{}/zebra-t{}.txt", top, i);
        contents_["@" + vol + "/" + rel] = fmt::format("zebra {} loose {}\n", vol, i);
        WriteFile(base::Join(at, rel), contents_["@" + vol + "/" + rel]);
        selection_.push_back("@" + vol + "/" + rel);
      }
    };
    tree("home", "big", kFolders, kLooseFiles);
    if (GetParam().media_items) tree("media", "mbig", 2, 4);
    OpenScanned({"home", "media"});
    tagged_ = {"@home/big/zebra-t0.txt", "@home/big/s0/zebra-0.txt", "@home/big/zebra-t9.txt"};
    if (GetParam().media_items) tagged_.push_back("@media/mbig/zebra-t3.txt");
    for (const auto& p : tagged_) ASSERT_TRUE(engine_->Tags().TagPath(Bg(), p, "keep").has_value()) << p;
    ASSERT_TRUE(engine_->Close().has_value());
    engine_.reset();
  }

  // Where the job puts a path of the selection or below it; empty for trash.
  std::string Target(const std::string& path) const {
    if (GetParam().kind == "trash") return {};
    const std::string top = "@home/big/";
    const std::string dest = GetParam().dest == "d" ? "@home/d" : GetParam().dest;
    return dest + "/" + path.substr(top.size());
  }

  // The files of both volumes on disk, as project paths, outside .zevarizov.
  std::set<std::string> OnDisk() const {
    std::set<std::string> out;
    for (const auto& [vol, at] : {std::pair<std::string, std::string>{"home", root_}, {"media", media_}}) {
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(at, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = std::filesystem::relative(it->path(), at, ec).generic_string();
        if (rel == ".zevarizov") {
          it.disable_recursion_pending();
          continue;
        }
        if (it->is_regular_file(ec)) out.insert("@" + vol + "/" + rel);
      }
    }
    return out;
  }

  // What the index lists for both volumes, as project paths.
  std::set<std::string> Indexed() {
    std::set<std::string> out;
    auto all = engine_->Index().allIndexedRecords(Bg());
    EXPECT_TRUE(all.has_value()) << all.error().Message();
    if (!all) return out;
    for (const auto& r : all->first) {
      out.insert(r.Path.starts_with("@") ? r.Path : "@" + (r.Volume.empty() ? "home" : r.Volume) + "/" + r.Path);
    }
    return out;
  }

  // The job once through in this process, from its commit to its end.
  std::chrono::microseconds CommitLength() {
    Fresh();
    Open();
    std::chrono::steady_clock::time_point began;
    gate_.Install(Jobs(), "committing", [&] { began = std::chrono::steady_clock::now(); });
    auto end = Run(GetParam().kind, selection_, GetParam().dest);
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_EQ(end.State, "complete") << end.Error;
    engine_->FileOps().boundaryHook = nullptr;
    return took;
  }

  // Runs the job in a child and kills it after the delay, counted from the point of no
  // return.
  void KillDuringCommit(std::chrono::microseconds after) {
    auto r = zar::testing::KillChildAt(
        [&](const std::function<void()>& reached) {
          auto e = Engine::Open(root_);
          if (!e) ::_exit(2);
          (*e)->FileOps().boundaryHook = [reached](std::string_view b, const base::Context&) {
            if (b == "committing") reached();
          };
          auto st = (*e)->FileOps().StartFileOperation(Bg(), GetParam().kind, selection_, GetParam().dest);
          if (!st) ::_exit(4);
          // Once the job is over the child waits for its end like any other.
          for (;;) ::pause();
        },
        after);
    ASSERT_TRUE(r.reached) << r.Describe();
  }

  std::vector<std::string> selection_;
  std::map<std::string, std::string> contents_;  // every file of the tree, by project path
  std::vector<std::string> tagged_;
};

TEST_P(CommitKillTest, TheNextOpenLeavesTheIndexEqualToTheDisk) {
  const CommitKillCase& c = GetParam();
  const auto length = CommitLength();
  std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>{}(c.name)));
  // Past the commit's length too: a kill after the end must find nothing to repair.
  std::uniform_int_distribution<int64_t> delay(0, length.count() * 11 / 10 + 1);
  for (int kill = 0; kill < 6; ++kill) {
    const auto after = std::chrono::microseconds(delay(rng));
    SCOPED_TRACE(fmt::format("kill {} after {} of {} us", kill, after.count(), length.count()));
    Fresh();
    KillDuringCommit(after);
    Open();
    ASSERT_TRUE(engine_) << "the project did not open again";
    ExpectNoJobStages();

    const std::set<std::string> disk = OnDisk();
    const std::set<std::string> indexed = Indexed();
    std::vector<std::string> unindexed, stale;
    std::set_difference(disk.begin(), disk.end(), indexed.begin(), indexed.end(), std::back_inserter(unindexed));
    std::set_difference(indexed.begin(), indexed.end(), disk.begin(), disk.end(), std::back_inserter(stale));
    EXPECT_TRUE(unindexed.empty()) << unindexed.size() << " files missing from the index, first " << unindexed.front();
    EXPECT_TRUE(stale.empty()) << stale.size() << " rows of files not on disk, first " << stale.front();
    // Search sees what the disk holds: nothing trashed, nothing missing.
    auto hits = engine_->Search().SearchHitCount(Bg(), "zebra", "", "", {});
    ASSERT_TRUE(hits.has_value()) << hits.error().Message();
    EXPECT_EQ(*hits, static_cast<int>(disk.size()));

    // No file is lost; a trash payload and a trash row come together.
    auto items = engine_->Trash().TrashList(Bg()).value();
    std::set<std::string> rows, payloads;
    for (const auto& i : items) rows.insert(i.ID);
    for (const auto& n : Names(base::Join(root_, ".zevarizov", "trash"))) payloads.insert(n);
    EXPECT_EQ(rows, payloads);
    for (const auto& [path, content] : contents_) {
      bool found = disk.contains(path) || (!Target(path).empty() && disk.contains(Target(path)));
      for (const auto& i : items) {
        if (found) break;
        if (path != i.Original && !path.starts_with(i.Original + "/")) continue;
        const std::string rel = path == i.Original ? "" : path.substr(i.Original.size() + 1);
        const std::string at = base::Join(trash::PayloadPath(root_, i.ID), rel);
        found = ReadFile(at) == content;
      }
      EXPECT_TRUE(found) << path << " is lost";
    }

    // Tags stay with the file the recovery kept: the source while it is there.
    for (const auto& p : tagged_) {
      std::string kept = disk.contains(p) ? p : Target(p);
      if (kept.empty() || !disk.contains(kept)) continue;
      auto on = engine_->Tags().TagsFor(Bg(), kept);
      ASSERT_TRUE(on.has_value()) << on.error().Message();
      EXPECT_EQ(on->size(), 1u) << kept << " lost its tag";
      if (c.kind == "copy" && disk.contains(Target(p))) {
        EXPECT_EQ(engine_->Tags().TagsFor(Bg(), Target(p)).value().size(), 1u) << Target(p);
      }
    }
    // A move that left some items moved says so.
    if (c.kind == "move") {
      bool moved_some = false, left_some = false;
      for (const auto& p : selection_) {
        moved_some = moved_some || disk.contains(Target(p)) || disk.contains(Target(p) + "/zebra-0.txt");
        left_some = left_some || disk.contains(p) || disk.contains(p + "/zebra-0.txt");
      }
      size_t notices = 0;
      const auto listed = Jobs().FileOperations(Bg()).value();
      for (const auto& n : listed) notices += n.Phase == "recovered";
      if (moved_some && left_some) {
        EXPECT_GT(notices, 0u) << "an interrupted move left no notice";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CommitKillTest,
                         ::testing::Values(CommitKillCase{"move", "move", "d"},
                                           CommitKillCase{"move_across", "move", "@media"},
                                           CommitKillCase{"copy", "copy", "@media"},
                                           CommitKillCase{"trash", "trash", "", true}),
                         [](const ::testing::TestParamInfo<CommitKillCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zar::app
