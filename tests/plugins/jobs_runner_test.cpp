// Plugin jobs at work: the runner over the real jobs file (units, delays, stops,
// resumption, failures), the job events watchers poll, the terminal notification, and
// the runner lock that lets only one host of a project run its jobs.
#include <gtest/gtest.h>

#include <set>

#include <atomic>
#include <chrono>

#include "jobs_fixture.h"
#include "plugins/jobs/events.h"
#include "plugins/jobs/notify.h"

namespace zar::plugins::jobstest {
namespace {

using runtimetest::ExpectIssue;
using zar::testing::Bg;
using namespace jobs;
using namespace std::chrono_literals;

std::vector<std::string> logLines(const JobWatchResult& w) {
  std::vector<std::string> out;
  for (const JobEvent& e : w.Events) {
    if (e.Kind == "log") out.push_back(e.Message);
  }
  return out;
}

JobWatchResult watch(JobsProject& t, const std::string& id, int64_t after = 0, Host* h = nullptr) {
  auto w = PluginJobWatch(h ? h : t.host.get(), Bg(), id, after);
  EXPECT_TRUE(w) << w.error().Message();
  return w ? *w : JobWatchResult{};
}

// Steps of the artifact subsystem as a test sets them: a unit's commit that fails,
// sleeps past any stop, or counts; an extract-all unit with a given outcome.
struct ScriptedSteps : JobSteps {
  std::function<Status(int64_t)> commit;
  ExtractAllUnitOutcome outcome;
  std::atomic<int> commits{0};
  Status commitJobUnit(const base::Context&, JobsHost&, PluginJob&, int64_t unit, const JobCommitSpec&,
                       bool) override {
    ++commits;
    return commit ? commit(unit) : Status{};
  }
  Result<ExtractAllUnitOutcome> runContainersExtractAllUnit(const base::Context&, JobsHost&, const PluginJob&,
                                                            int64_t) override {
    return outcome;
  }
  bool extractAllTallyHasFailures(std::string_view) override { return outcome.Failed > 0; }
  std::string extractAllTerminalLog(std::string_view) override { return "extract-all done"; }
};

// An extract-all job of one entry whose params are given, so it is not inspected.
PluginJobSubmitRequest extractAllRequest(const JobsProject& t) {
  PluginJobSubmitRequest r = t.Request(1, "containers.extract-all");
  r.Params = R"({"dest_dir":"out","entries":[{"id":"e1","name":"a.txt","representation":"raw","dest":"out/a.txt"}]})";
  return r;
}

const std::string kCommitParams = R"({"commit":{"artifacts":[{"path":"out.txt","unit_index":0}]},"unit_delay_ms":0})";

TEST(JobRunner, ANoopJobRunsItsUnitsAndLogsEachStep) {
  JobsProject t;
  StartJobRunner(t.host.get(), Bg());
  const auto began = std::chrono::steady_clock::now();
  PluginJob job = t.Submit(t.Request(3));
  ASSERT_TRUE(Eventually([&] { return t.Status(job.ID).State == "completed"; }));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);
  PluginJob done = t.Status(job.ID);
  EXPECT_EQ(done.Progress.Stage, "done");
  EXPECT_EQ(done.Progress.Completed, 3);
  for (const JobUnit& u : done.Units) EXPECT_EQ(u.Status, "done");
  WaitJobsIdle(t.host.get(), 5000ms);
  JobWatchResult w = watch(t, job.ID);
  EXPECT_EQ(logLines(w), (std::vector<std::string>{"job running", "unit 1/3 done", "unit 2/3 done", "unit 3/3 done",
                                                   "job completed"}));
  EXPECT_TRUE(w.Done);
  ASSERT_FALSE(w.Events.empty());
  EXPECT_EQ(w.Events.back().Seq + 1, w.After);
  auto completed = t.log->OfClass("plugin.job.completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(payloadString(completed[0], "state"), "completed");
  EXPECT_EQ(payloadString(completed[0], "source_path"), "docs/a.bin");
  EXPECT_EQ(payloadString(completed[0], "error"), "<absent>");
  StopJobRunner(t.host.get());
}

// However many jobs a project runs, the file keeps its active jobs and the newest 32
// finished ones, and a list answers 32 at most; a dropped job is one nobody knows.
TEST(JobRunner, TheFileKeepsTheNewestThirtyTwoFinishedJobs) {
  JobsProject t;
  StartJobRunner(t.host.get(), Bg());
  std::vector<std::string> ids;
  auto all_finished = [&] {
    auto listed = PluginJobList(t.host.get(), Bg(), "");
    if (!listed) return false;
    for (const PluginJob& j : *listed) {
      if (!jobTerminal(j.State)) return false;
    }
    return true;
  };
  // Jobs of one batch may end in any order, so the first job ends on its own: it is then
  // the oldest finished one whatever the machine's load.
  for (int size : {1, 19, 20}) {
    for (int i = 0; i < size; ++i) {
      PluginJobSubmitRequest r = t.Request(1);
      r.Params = R"({"unit_delay_ms":0})";
      ids.push_back(t.Submit(r).ID);
    }
    ASSERT_TRUE(Eventually(all_finished));
  }
  WaitJobsIdle(t.host.get(), 5000ms);
  auto file = loadJobsFile(t.p.dir.Path());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Jobs.size(), kMaxFinishedJobs);
  auto listed = PluginJobList(t.host.get(), Bg(), "");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), kMaxListedJobs);
  std::set<std::string> kept;
  for (const PluginJob& j : *listed) kept.insert(j.ID);
  EXPECT_TRUE(kept.contains(ids.back()));
  EXPECT_FALSE(kept.contains(ids.front()));
  ExpectIssue(PluginJobStatus(t.host.get(), Bg(), ids.front()), "plugin.not_found", "job not found");
}

TEST(JobRunner, UnitDelayFromTheParams) {
  struct Case {
    const char* params;
    int64_t ms;
  };
  const std::vector<Case> cases = {
      {"", 50},  {"[]", 50}, {R"({})", 50}, {R"({"unit_delay_ms":0})", 0}, {R"({"unit_delay_ms":-5})", 50},
      {R"({"unit_delay_ms":"20"})", 50}, {R"({"unit_delay_ms":12.7})", 12}, {R"({"unit_delay_ms":90000})", 60000},
      {R"({"unit_delay_ms":1e300})", 60000},
  };
  for (const Case& c : cases) EXPECT_EQ(parseUnitDelay(c.params, 50), c.ms) << c.params;
}

TEST(JobRunner, AStopDuringTheDelayRequeuesAndTheNextStartResumesThere) {
  JobsProject t;
  PluginJobSubmitRequest r = t.Request(2);
  r.UnitDelayMs = 1500;  // long enough that the stop lands in the first unit's wait
  PluginJob job = t.Submit(r);
  EXPECT_EQ(t.Status(job.ID).State, "queued");  // no runner yet
  StartJobRunner(t.host.get(), Bg());
  ASSERT_TRUE(Eventually([&] { return t.Status(job.ID).Progress.Stage == "unit"; }));
  StopJobRunner(t.host.get());
  PluginJob stopped = t.Status(job.ID);
  EXPECT_EQ(stopped.State, "queued");
  EXPECT_EQ(stopped.Progress.Stage, "queued");
  EXPECT_EQ(stopped.Units[0].Status, "running");
  EXPECT_EQ(stopped.Units[1].Status, "pending");
  EXPECT_TRUE(t.log->OfClass("plugin.job.completed").empty());

  StartJobRunner(t.host.get(), Bg());
  ASSERT_TRUE(Eventually([&] { return t.Status(job.ID).State == "completed"; }));
  WaitJobsIdle(t.host.get(), 5000ms);
  // The interrupted job was queued again, so its resumed run begins anew; the first
  // unit is worked again and nothing was announced in between.
  EXPECT_EQ(logLines(watch(t, job.ID)),
            (std::vector<std::string>{"job running", "job running", "unit 1/2 done", "unit 2/2 done", "job completed"}));
  EXPECT_EQ(t.log->OfClass("plugin.job.completed").size(), 1u);
  StopJobRunner(t.host.get());
}

TEST(JobRunner, JobsLeftByAnEarlierProcess) {
  JobsProject t;
  PluginJob bogus = t.StoredJob("01BOGUS", "queued", 1, "bogus");
  PluginJob finished = t.StoredJob("01FINISHED", "running", 2);
  for (JobUnit& u : finished.Units) u.Status = "done";
  finished.Progress.Stage = "unit";
  PluginJob half = t.StoredJob("01HALF", "running", 3);
  half.Units[0].Status = "done";
  half.Units[1].Status = "failed";
  half.Progress.Stage = "unit";
  half.Progress.Completed = 1;
  t.WriteJobs({bogus, finished, half});
  StartJobRunner(t.host.get(), Bg());
  ASSERT_TRUE(Eventually([&] {
    return t.Status("01BOGUS").State == "failed" && t.Status("01FINISHED").State == "completed" &&
           t.Status("01HALF").State == "completed";
  }));
  WaitJobsIdle(t.host.get(), 5000ms);
  EXPECT_EQ(t.Status("01BOGUS").Error, R"(unsupported plugin job kind "bogus")");
  EXPECT_EQ(t.Status("01FINISHED").Progress.Completed, 2);
  // The failed unit and every unit after it were worked again; "job running" is not
  // logged for a run whose stage had moved on.
  EXPECT_EQ(logLines(watch(t, "01HALF")), (std::vector<std::string>{"unit 2/3 done", "unit 3/3 done", "job completed"}));
  ASSERT_EQ(t.log->OfClass("plugin.job.failed").size(), 1u);
  EXPECT_EQ(t.log->OfClass("plugin.job.completed").size(), 2u);
  StopJobRunner(t.host.get());
}

// The job fails with the unit's error; the unit itself keeps the status it ran with.
TEST(JobRunner, AFailingUnitFailsTheJobAndKeepsItsRunningStatus) {
  JobsProject t;
  auto steps = std::make_shared<ScriptedSteps>();
  const std::string long_error(5000, 'e');
  steps->commit = [&](int64_t) -> Status { return Fail("  " + long_error + "  "); };
  SetJobSteps(t.host.get(), steps);
  StartJobRunner(t.host.get(), Bg());
  PluginJobSubmitRequest r = t.Request(2, "noop-commit");
  r.Params = kCommitParams;
  PluginJob job = t.Submit(r);
  ASSERT_TRUE(Eventually([&] { return t.Status(job.ID).State == "failed"; }));
  WaitJobsIdle(t.host.get(), 5000ms);
  PluginJob failed = t.Status(job.ID);
  EXPECT_EQ(failed.Error, "  " + long_error + "  ");
  EXPECT_EQ(failed.Progress.Stage, "failed");
  EXPECT_EQ(failed.Units[0].Status, "running");
  EXPECT_EQ(failed.Units[1].Status, "pending");
  auto events = t.log->OfClass("plugin.job.failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(payloadString(events[0], "error"), long_error.substr(0, 4096));
  EXPECT_EQ(logLines(watch(t, job.ID)).back(), "job failed");
  StopJobRunner(t.host.get());
}

TEST(JobRunner, AnExtractAllJobWithAFailedEntryEndsCompleteWithErrors) {
  JobsProject t;
  auto steps = std::make_shared<ScriptedSteps>();
  steps->outcome = ExtractAllUnitOutcome{"failed", {}, "bad entry", 0, 0, 1, "failed a.txt: bad entry"};
  SetJobSteps(t.host.get(), steps);
  StartJobRunner(t.host.get(), Bg());
  PluginJob job = t.Submit(extractAllRequest(t));
  ASSERT_TRUE(Eventually([&] { return t.Status(job.ID).State == "complete_with_errors"; }));
  WaitJobsIdle(t.host.get(), 5000ms);
  PluginJob done = t.Status(job.ID);
  EXPECT_EQ(done.Units[0].Status, "failed");
  EXPECT_EQ(done.Units[0].Error, "bad entry");
  auto events = t.log->OfClass("plugin.job.completed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(payloadString(events[0], "state"), "complete_with_errors");
  JobWatchResult w = watch(t, job.ID);
  EXPECT_EQ(logLines(w), (std::vector<std::string>{"job running", "failed a.txt: bad entry", "extract-all done",
                                                   "job complete_with_errors"}));
  for (const JobEvent& e : w.Events) {
    if (e.Message == "failed a.txt: bad entry") {
      EXPECT_EQ(e.Level, "warn");
    }
  }
  StopJobRunner(t.host.get());
}

TEST(JobRunner, WithoutAnExtractionBackendAnExtractAllJobFails) {
  JobsProject t;
  StartJobRunner(t.host.get(), Bg());
  PluginJob job = t.Submit(extractAllRequest(t));
  ASSERT_TRUE(Eventually([&] { return t.Status(job.ID).State == "failed"; }));
  EXPECT_EQ(t.Status(job.ID).Error, "job extract backend not configured");
  WaitJobsIdle(t.host.get(), 5000ms);
  StopJobRunner(t.host.get());
}

TEST(JobRunner, CancellingBetweenUnitsEndsTheRunWithOneAnnouncement) {
  JobsProject t;
  StartJobRunner(t.host.get(), Bg());
  PluginJobSubmitRequest r = t.Request(3);
  r.UnitDelayMs = 1000;
  PluginJob job = t.Submit(r);
  ASSERT_TRUE(Eventually([&] { return t.Status(job.ID).Progress.Stage == "unit"; }));
  ASSERT_TRUE(PluginJobCancel(t.host.get(), Bg(), job.ID));
  WaitJobsIdle(t.host.get(), 5000ms);
  PluginJob after = t.Status(job.ID);
  EXPECT_EQ(after.State, "cancelled");
  EXPECT_LT(after.Progress.Completed, 3);
  EXPECT_EQ(t.log->OfClass("plugin.job.cancelled").size(), 1u);
  EXPECT_TRUE(t.log->OfClass("plugin.job.completed").empty());
  StopJobRunner(t.host.get());
}

TEST(JobRunner, StoppingGivesUpAtTheDeadlineWhileAUnitOverstays) {
  JobsProject t;
  JobRunnerOptions opts;
  opts.StopDeadline = 200ms;
  SetJobRunnerOptions(t.host.get(), opts);
  auto steps = std::make_shared<ScriptedSteps>();
  std::atomic<bool> in_unit{false}, unit_over{false};
  steps->commit = [&](int64_t) -> Status {
    in_unit = true;
    std::this_thread::sleep_for(1500ms);  // ignores the cancelled token
    unit_over = true;
    return {};
  };
  SetJobSteps(t.host.get(), steps);
  StartJobRunner(t.host.get(), Bg());
  PluginJobSubmitRequest r = t.Request(2, "noop-commit");
  r.Params = kCommitParams;
  PluginJob job = t.Submit(r);
  ASSERT_TRUE(Eventually([&] { return in_unit.load(); }));

  auto limited = base::WithTimeout(Bg(), 100ms);
  auto st = StopJobRunnerContext(t.host.get(), limited.ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Plugin jobs did not stop: context deadline exceeded");
  StopJobRunner(t.host.get());  // the 200 ms deadline: returns, the error dropped
  EXPECT_FALSE(unit_over.load());
  WaitJobsIdle(t.host.get(), 5000ms);
  EXPECT_TRUE(unit_over.load());
  PluginJob after = t.Status(job.ID);
  EXPECT_EQ(after.State, "queued");
  EXPECT_EQ(after.Progress.Completed, 1);
}

TEST(JobRunner, AfterTheHostsShutdownNothingRuns) {
  JobsProject t;
  StartJobRunner(t.host.get(), Bg());
  ASSERT_TRUE(t.host->ShutdownContext(Bg()));
  StartJobRunner(t.host.get(), Bg());
  PluginJob job = t.Submit(t.Request());
  std::this_thread::sleep_for(200ms);
  WaitJobsIdle(t.host.get(), 1000ms);
  EXPECT_EQ(t.Status(job.ID).State, "queued");
}

TEST(JobEvents, RetentionSpacingAndLimits) {
  JobsProject t;
  PluginJob job = t.Submit(t.Request());
  // A clock that moves 100 ms a reading, then 10 ms a reading from the switch on.
  std::atomic<int64_t> now_ms{1'800'000'000'000};
  std::atomic<int64_t> step{100};
  JobRunnerOptions opts;
  opts.Now = [&] { return base::Time::FromUnixMilli(now_ms += step); };
  SetJobRunnerOptions(t.host.get(), opts);
  jobRunner* r = ensureJobRunner(t.host.get());

  for (int i = 0; i < 300; ++i) publishJobProgress(*t.host, *r, job.ID, kPlugin, t.rel.Digest, "unit", i, i, 300);
  JobWatchResult w = watch(t, job.ID, 0);
  ASSERT_EQ(w.Events.size(), 256u);
  EXPECT_EQ(w.Events.front().Seq, 44);
  EXPECT_EQ(w.Events.back().Seq, 299);
  EXPECT_EQ(w.After, 300);
  EXPECT_FALSE(w.Done);
  EXPECT_TRUE(watch(t, job.ID, 300).Events.empty());
  EXPECT_EQ(watch(t, job.ID, 300).After, 300);
  EXPECT_EQ(watch(t, job.ID, 900).After, 900);
  EXPECT_EQ(watch(t, job.ID, -4).After, 300);

  // Progress 10 ms apart: only the first; the terminal event right after is kept.
  PluginJob other = t.Submit(t.Request());
  step = 10;
  publishJobProgress(*t.host, *r, other.ID, kPlugin, t.rel.Digest, "unit", 0, 0, 1);
  publishJobProgress(*t.host, *r, other.ID, kPlugin, t.rel.Digest, "unit", 0, 1, 1);
  publishJobTerminal(*t.host, *r, other.ID, kPlugin, t.rel.Digest, "completed", "done", 1, 1);
  w = watch(t, other.ID);
  ASSERT_EQ(w.Events.size(), 3u);
  EXPECT_EQ(w.Events[0].Kind, "progress");
  EXPECT_EQ(w.Events[0].Completed, 0);
  EXPECT_EQ(w.Events[1].Kind, "terminal");
  EXPECT_EQ(w.Events[1].State, "completed");
  EXPECT_EQ(w.Events[2].Message, "job completed");
  auto text = json::Encode(w.Events[0]);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("unit_index"), std::string::npos) << *text;

  // 64 log lines a job; blank ones do not count; long ones are cut to 4096 bytes.
  PluginJob chatty = t.Submit(t.Request());
  publishJobLog(*t.host, *r, chatty.ID, kPlugin, t.rel.Digest, " ", "   ");
  publishJobLog(*t.host, *r, chatty.ID, kPlugin, t.rel.Digest, "", std::string(5000, 'm'));
  for (int i = 1; i < 70; ++i) publishJobLog(*t.host, *r, chatty.ID, kPlugin, t.rel.Digest, "warn", "line " + std::to_string(i));
  publishJobTerminal(*t.host, *r, chatty.ID, kPlugin, t.rel.Digest, "completed", "done", 1, 1);
  w = watch(t, chatty.ID);
  std::vector<std::string> lines = logLines(w);
  ASSERT_EQ(lines.size(), 64u);
  EXPECT_EQ(lines[0], std::string(4096, 'm'));
  EXPECT_EQ(w.Events[0].Level, "info");
  EXPECT_EQ(lines.back(), "line 63");
  EXPECT_EQ(w.Events.back().Kind, "terminal");
}

TEST(JobEvents, NoGrantsOrAnotherDigestGiveNoEvents) {
  struct Case {
    std::vector<std::string> grants;
    bool other_digest;
  };
  for (const Case& c : {Case{{}, false}, Case{{"plugin.progress", "plugin.log"}, true}}) {
    JobsProject t(c.grants);
    if (c.other_digest) {
      t.p.Entry(kPlugin).Grants->ContentDigest = "sha256:" + std::string(64, '9');
      t.p.Save();
      t.host = t.Open();
    }
    StartJobRunner(t.host.get(), Bg());
    PluginJobSubmitRequest r = t.Request(2);
    r.UnitDelayMs = 1;
    PluginJob job = t.Submit(r);
    ASSERT_TRUE(Eventually([&] { return t.Status(job.ID).State == "completed"; }));
    WaitJobsIdle(t.host.get(), 5000ms);
    JobWatchResult w = watch(t, job.ID, -3);
    EXPECT_TRUE(w.Events.empty());
    EXPECT_EQ(w.After, 0);
    EXPECT_TRUE(w.Done);
    // The project event does not depend on the job grants.
    EXPECT_EQ(t.log->OfClass("plugin.job.completed").size(), 1u);
    StopJobRunner(t.host.get());
  }
}

TEST(JobEvents, WatchRefusals) {
  JobsProject t;
  ExpectIssue(PluginJobWatch(nullptr, Bg(), "x", 0), "plugin.not_found", "plugins not loaded");
  ExpectIssue(PluginJobWatch(t.host.get(), Bg(), "  ", 0), "plugin.invalid_input", "job_id is required");
  ExpectIssue(PluginJobWatch(t.host.get(), Bg(), "01NOPE", 0), "plugin.not_found", "job not found");
  // A cancelled job is done even with no terminal event recorded.
  t.WriteJobs({t.StoredJob("01GONE", "cancelled", 1)});
  JobWatchResult w = watch(t, "01GONE");
  EXPECT_TRUE(w.Done);
  EXPECT_TRUE(w.Events.empty());
}

TEST(JobTerminal, TheProjectEventFollowsTheStoredJob) {
  JobsProject t;
  PluginJob running = t.StoredJob("01RUN", "running", 1);
  PluginJob pathless = t.StoredJob("01NOPATH", "failed", 1);
  pathless.SourcePath = "";
  pathless.Error = "   ";
  t.WriteJobs({running, pathless});
  ASSERT_TRUE(PluginJobList(t.host.get(), Bg(), ""));  // the host's copy now holds them
  jobRunner* r = ensureJobRunner(t.host.get());

  notifyJobTerminal(*t.host, *r, "01RUN", kPlugin, t.rel.Digest, "completed", JobProgress{"done", 0, 1, 1});
  notifyJobTerminal(*t.host, *r, "01UNKNOWN", kPlugin, t.rel.Digest, "completed", JobProgress{"done", 0, 1, 1});
  EXPECT_TRUE(t.log->OfClass("plugin.job.completed").empty());
  // The watchers hear of it all the same.
  JobWatchResult w = watch(t, "01RUN");
  ASSERT_FALSE(w.Events.empty());
  EXPECT_EQ(w.Events[0].Kind, "terminal");

  dispatchJobTerminalProjectEvent(*t.host, "01NOPATH");
  auto failed = t.log->OfClass("plugin.job.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(payloadString(failed[0], "source_path"), "<absent>");
  EXPECT_EQ(payloadString(failed[0], "error"), "");
  EXPECT_EQ(payloadString(failed[0], "source_sha256"), kSource);
  EXPECT_EQ(payloadString(failed[0], "kind"), "noop");
  EXPECT_EQ(failed[0].Depth, 0);
}

TEST(JobRunnerLock, OneHostRunsTheProjectsJobsAndAnotherTakesOverAfterIt) {
  JobsProject t;
  JobRunnerOptions fast;
  fast.PollInterval = 20ms;
  SetJobRunnerOptions(t.host.get(), fast);
  std::shared_ptr<Host> cli = t.Open();
  SetJobRunnerOptions(cli.get(), fast);

  StartJobRunner(t.host.get(), Bg());
  StartJobRunner(cli.get(), Bg());  // active, but the server holds the lock
  auto submitted = PluginJobSubmit(cli.get(), Bg(), t.Request(2));
  ASSERT_TRUE(submitted) << submitted.error().Message();
  // The server's runner finds the job in the file and runs it; the other never does.
  ASSERT_TRUE(Eventually([&] { return t.Status(submitted->ID, cli.get()).State == "completed"; }));
  WaitJobsIdle(t.host.get(), 5000ms);
  JobWatchResult from_cli = watch(t, submitted->ID, 0, cli.get());
  EXPECT_TRUE(from_cli.Events.empty());
  EXPECT_TRUE(from_cli.Done);
  EXPECT_EQ(logLines(watch(t, submitted->ID)),
            (std::vector<std::string>{"job running", "unit 1/2 done", "unit 2/2 done", "job completed"}));

  // Once the server stops, the other host takes the lock (at its next poll or start)
  // and runs what is queued.
  StopJobRunner(t.host.get());
  PluginJobSubmitRequest slow = t.Request(1);
  slow.UnitDelayMs = 1;
  auto later = PluginJobSubmit(t.host.get(), Bg(), slow);
  ASSERT_TRUE(later);
  StartJobRunner(cli.get(), Bg());
  ASSERT_TRUE(Eventually([&] { return t.Status(later->ID).State == "completed"; }));
  WaitJobsIdle(cli.get(), 5000ms);
  EXPECT_EQ(logLines(watch(t, later->ID, 0, cli.get())).front(), "job running");
  StopJobRunner(cli.get());
}

}  // namespace
}  // namespace zar::plugins::jobstest
