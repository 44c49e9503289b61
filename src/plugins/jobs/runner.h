// The job runner of one host: one task per job run, working one unit after another,
// saving each step, publishing progress and log events and announcing the job's end.
// Jobs queued or running when the runner stopped resume at its next start.
//
// One runner per project at a time: a started runner holds an exclusive lock on
// `.zevarizov/plugins/jobs-runner.lock`, taken without waiting. A runner that does not
// get it (another process runs the jobs) is active but runs nothing, and tries again
// at every start and every poll; the holder looks at the jobs file once a poll
// interval, so jobs that another process submits run here. The lock goes when the
// runner has stopped and its last run has ended, so no job ever has two runs.
//
// Lock order: the host lock, then jobRunner::mu (never the other way round), then the hub
// lock. A run holds the host lock only for its short reads and changes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/filelock.h"
#include "base/timefmt.h"
#include "plugins/jobs/steps.h"

namespace zar::plugins {

class JobsHost;
class jobEventHub;

// What tests and benchmarks may set; the defaults are the product's.
struct JobRunnerOptions {
  std::function<base::Time()> Now;  // the job clock; empty is the wall clock in UTC
  int64_t DefaultUnitDelayMs = 50;  // of the waiting kinds when the params set none
  std::chrono::milliseconds StopDeadline{5000};  // of StopJobRunner
  std::chrono::milliseconds PollInterval{1000};  // between looks at the jobs file
};

class jobRunner {
 public:
  explicit jobRunner(JobsHost* owner);
  ~jobRunner();  // cancels every run and waits for all tasks
  jobRunner(const jobRunner&) = delete;
  jobRunner& operator=(const jobRunner&) = delete;

  // jobNow: the job clock.
  base::Time now() const;
  std::shared_ptr<jobs::JobSteps> steps() const;

  JobsHost* host;  // the owner, which outlives the runner
  std::shared_ptr<jobEventHub> events;  // the host's hub, kept here for the runs

  mutable std::mutex mu;  // over everything below
  bool active = false;
  bool closed = false;  // once set, never started again
  base::Context ctx;
  base::CancelFunc cancel;
  std::map<std::string, base::CancelFunc> runs;  // job id -> its run's cancel; present while the task lives
  std::optional<base::FileLock> runnerLock;       // held while this process runs the project's jobs
  JobRunnerOptions options;
  std::shared_ptr<jobs::JobSteps> jobSteps;       // never null
  // Run tasks by serial; finished ones are joined by the next kick or the destructor.
  std::map<uint64_t, std::jthread> tasks;
  std::vector<uint64_t> finishedTasks;
  uint64_t nextTask = 0;
  std::jthread poller;  // started with the first start
  std::condition_variable_any pollWake;
  int64_t fileSeen[3] = {-1, -1, -1};  // mtime, size and inode of the jobs file last looked at
};

}  // namespace zar::plugins

namespace zar::plugins::jobs {

// The host's runner (and job event hub), made once. Never call with the host lock held.
jobRunner* ensureJobRunner(JobsHost* host);
// Replace the options or the steps (null puts back the base steps).
void SetJobRunnerOptions(JobsHost* host, JobRunnerOptions options);
void SetJobSteps(JobsHost* host, std::shared_ptr<JobSteps> steps);

// Starts the runner as a child of token and resumes the "queued" and "running" jobs;
// does nothing while it is active with the runner lock, or once closed.
void StartJobRunner(JobsHost* host, const base::Context& token);
// StopJobRunnerContext with the stop deadline (5 s); its error is dropped.
void StopJobRunner(JobsHost* host);
// Stops the runner and every run ("running" jobs go back to "queued") and waits for
// the runs to end: "Plugin jobs did not stop: %w" when token ends first.
Status StopJobRunnerContext(JobsHost* host, const base::Context& token);
// Marks the runner closed for good, then StopJobRunnerContext: the host's shutdown.
Status CloseJobRunner(JobsHost* host, const base::Context& token);
// Waits until no run is alive or timeout has passed; stops and reports nothing.
void WaitJobsIdle(JobsHost* host, std::chrono::milliseconds timeout);

// Starts a run for the job unless the runner is inactive, closed, without the runner
// lock, or the job already has one.
void kick(jobRunner& runner, std::string_view job_id);

// The ends of a run (each takes the host lock; a save error is ignored). markJobFailed
// leaves a terminal job as it is, else fails it with message, then announces it; the
// unit whose work failed keeps its status "running", the job's error telling why;
// markJobInterrupted puts a "running" job back to "queued"; markJobCancelled cancels an
// active job and stops its run.
void markJobFailed(JobsHost& host, jobRunner& runner, std::string_view job_id, std::string_view message);
void markJobInterrupted(JobsHost& host, jobRunner& runner, std::string_view job_id);
void markJobCancelled(JobsHost& host, jobRunner& runner, std::string_view job_id);

// The "unit_delay_ms" of params in whole milliseconds, at most 60,000; def when the
// params are not an object or the member is missing, not a number or negative.
int64_t parseUnitDelay(std::string_view params, int64_t def);

}  // namespace zar::plugins::jobs
