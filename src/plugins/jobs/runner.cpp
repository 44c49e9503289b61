#include "plugins/jobs/runner.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "plugins/host/jobs_host.h"
#include "plugins/jobs/job_commit.h"
#include "plugins/jobs/events.h"
#include "plugins/jobs/notify.h"
#include "plugins/jobs/store.h"

namespace zar::plugins {

jobRunner::jobRunner(JobsHost* owner)
    : host(owner), events(std::make_shared<jobEventHub>()), jobSteps(std::make_shared<jobs::JobSteps>()) {}

jobRunner::~jobRunner() {
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lock(mu);
    closed = true;
    active = false;
    if (cancel) cancels.push_back(cancel);
    for (auto& [id, c] : runs) cancels.push_back(c);
  }
  for (auto& c : cancels) c();
  if (poller.joinable()) {
    poller.request_stop();
    pollWake.notify_all();
    poller.join();
  }
  std::map<uint64_t, std::jthread> left;
  {
    std::lock_guard lock(mu);
    left.swap(tasks);
  }
  left.clear();  // joins every task: their host is still whole while its runner goes
}

base::Time jobRunner::now() const {
  std::function<base::Time()> clock;
  {
    std::lock_guard lock(mu);
    clock = options.Now;
  }
  return clock ? clock() : base::Time::Now();
}

std::shared_ptr<jobs::JobSteps> jobRunner::steps() const {
  std::lock_guard lock(mu);
  return jobSteps;
}

}  // namespace zar::plugins

namespace zar::plugins::jobs {
namespace {

constexpr int64_t kMaxUnitDelayMs = 60000;
constexpr auto kDrainPoll = std::chrono::milliseconds(10);

std::string runnerLockPath(const JobsHost& host) {
  return base::Join(base::Join(host.ProjectRoot(), ".zevarizov"), "plugins", "jobs-runner.lock");
}

// Takes the runner lock when this runner lacks it; expects runner.mu held.
bool holdRunnerLockLocked(jobRunner& runner) {
  if (runner.runnerLock) return true;
  const std::string path = runnerLockPath(*runner.host);
  if (!base::MkdirAll(base::Split(path).first, 0755)) return false;
  Result<std::optional<base::FileLock>> got = base::FileLock::TryAcquire(path);
  if (!got || !*got) return false;
  runner.runnerLock = std::move(**got);
  runner.fileSeen[0] = runner.fileSeen[1] = runner.fileSeen[2] = -1;
  return true;
}

// The lock goes only once the runner is stopped and no run is left, so another process
// never starts a job whose run here is still working.
void dropRunnerLockIfIdleLocked(jobRunner& runner) {
  if (!runner.active && runner.runs.empty()) runner.runnerLock.reset();
}

// Kicks every "queued" and "running" job of the file as it is now.
void resumeAll(JobsHost& host, jobRunner& runner) {
  base::MutexLock lock(host.Mutex());
  if (!reloadJobsLocked(jobsStoreOf(host))) return;
  for (const PluginJob& job : jobsCopyLocked(jobsStoreOf(host)).Jobs) {
    if (job.State == "queued" || job.State == "running") kick(runner, job.ID);
  }
}

// Whether the jobs file changed since the last look (another process may have added
// jobs); also true the first time.
bool jobsFileChanged(jobRunner& runner) {
  int64_t seen[3] = {0, 0, 0};
  if (Result<base::FileInfo> info = base::Stat(JobsPath(runner.host->ProjectRoot())); info) {
    seen[0] = info->mtime_ns;
    seen[1] = info->size;
    seen[2] = static_cast<int64_t>(info->ino);
  }
  std::lock_guard lock(runner.mu);
  bool changed = false;
  for (int i = 0; i < 3; ++i) {
    changed = changed || runner.fileSeen[i] != seen[i];
    runner.fileSeen[i] = seen[i];
  }
  return changed;
}

void pollLoop(std::stop_token stop, jobRunner* runner) {
  std::unique_lock lock(runner->mu);
  while (!stop.stop_requested()) {
    runner->pollWake.wait_for(lock, stop, runner->options.PollInterval, [] { return false; });
    if (stop.stop_requested()) return;
    if (!runner->active || runner->closed) continue;
    const bool had = runner->runnerLock.has_value();
    if (!holdRunnerLockLocked(*runner)) continue;
    lock.unlock();
    // A runner that just got the lock resumes everything; the holder looks again
    // only when the file changed.
    if (!had || jobsFileChanged(*runner)) resumeAll(*runner->host, *runner);
    lock.lock();
  }
}

struct runStart {
  bool stop = false;
  bool unsupported = false;
  PluginJob job;
};

// An update of a job the run works on: nothing when the job is gone or has become
// terminal meanwhile (cancelled here or by another process), which ends the run.
// Answers whether the change was saved; the job as saved goes to out.
bool updateRunningJob(JobsHost& host, jobRunner& runner, std::string_view id,
                      const std::function<void(PluginJob&)>& change, PluginJob* out = nullptr) {
  base::MutexLock lock(host.Mutex());
  bool saved = false;
  Status st = editJobsLocked(jobsStoreOf(host), [&](JobsFile& file) -> Result<bool> {
    int64_t at = findJobByID(file, id);
    if (at < 0) return false;
    PluginJob& job = file.Jobs[static_cast<size_t>(at)];
    if (jobTerminal(job.State)) return false;
    change(job);
    job.UpdatedAt = runner.now();
    if (out) *out = job;
    saved = true;
    return true;
  });
  return st && saved;
}

// The start of a unit that records its steps in the unit journal. The record is not
// fsynced: a unit found unfinished after a kill is worked again whatever it says.
// current gets the job with this unit alone, so a long job is not copied unit by unit.
bool noteUnitRunning(JobsHost& host, jobRunner& runner, std::string_view id, int64_t u, PluginJob& current) {
  base::MutexLock lock(host.Mutex());
  JobUnitRecord rec;
  rec.Job = std::string(id);
  rec.Unit = u;
  rec.Status = "running";
  rec.UpdatedAt = runner.now();
  Result<bool> recorded = recordJobUnitLocked(jobsStoreOf(host), rec, false);
  if (!recorded || !*recorded) return false;
  const JobsFile& file = jobsCopyLocked(jobsStoreOf(host));
  int64_t at = findJobByID(file, id);
  if (at < 0) return false;
  const PluginJob& job = file.Jobs[static_cast<size_t>(at)];
  current.ID = job.ID;
  current.PluginID = job.PluginID;
  current.ContentDigest = job.ContentDigest;
  current.Kind = job.Kind;
  current.SourcePath = job.SourcePath;
  current.SourceSHA256 = job.SourceSHA256;
  current.State = job.State;
  current.Progress = job.Progress;
  if (const JobUnit* unit = findJobUnit(job, u)) current.Units.push_back(*unit);
  return true;
}

void finishJob(JobsHost& host, jobRunner& runner, std::string_view id, bool extract_all) {
  std::string state;
  PluginJob done;
  std::shared_ptr<JobSteps> steps = runner.steps();
  bool saved = updateRunningJob(
      host, runner, id,
      [&](PluginJob& job) {
        job.Progress.Stage = "done";
        job.Progress.Completed = job.Progress.Total;
        job.State = extract_all && steps->extractAllTallyHasFailures(job.Params.Text()) ? "complete_with_errors"
                                                                                        : "completed";
        state = job.State;
      },
      &done);
  if (!saved) return;
  if (extract_all) {
    std::string line = steps->extractAllTerminalLog(done.Params.Text());
    publishJobLog(host, runner, id, done.PluginID, done.ContentDigest, "info", line);
  }
  notifyJobTerminal(host, runner, id, done.PluginID, done.ContentDigest, state, done.Progress);
}

// Up to this many ready units of a create-only job share one batch of the commit
// backend: the flush of their folders, one index transaction and one event.
constexpr int64_t kUnitBatch = 32;

// A unit a batch worked: its index, the job's completed count when it began, and what
// it committed.
struct batchedUnit {
  int64_t Unit = 0;
  int64_t CompletedBefore = 0;
  std::vector<std::string> Paths;
};

// The units from first on of a create-only job whose commit backend shares the work of
// making writes durable and indexed (batch). Each unit in turn is recorded running and
// writes its artifacts whole and flushed; after at most kUnitBatch of them the batch is
// committed (the names flushed, the rows indexed), and only then are the units' ends
// recorded and their progress and log told, in unit order and as if each had run alone.
// So an end record that survives a crash always has its artifacts durable and indexed
// behind it, or left to the next open's recovery by their markers; one the crash loses
// leaves its unit to be worked again, finding its own bytes. A unit whose commit fails
// ends the job once the units before it are recorded. True when every unit is done.
bool runUnitBatches(JobsHost& host, jobRunner& runner, const base::Context& ctx, const std::string& id,
                    const std::string& plugin_id, const std::string& digest, int64_t first, int64_t total,
                    const JobCommitSpec& spec, JobSteps& steps, const std::shared_ptr<JobArtifactBatch>& batch) {
  const base::Context in_batch = base::WithValue(ctx, kJobArtifactBatchKey, batch);
  // What the batch's units wrote is settled even when the run was cancelled meanwhile.
  const base::Context settle = base::WithoutCancel(in_batch);
  // Each unit is handed only its own artifacts, so a job of many units is not searched
  // through whole for each of them.
  std::unordered_map<int64_t, std::vector<JobArtifactSpec>> own;
  for (const JobArtifactSpec& a : spec.Artifacts) own[a.UnitIndex].push_back(a);
  JobCommitSpec unit_spec{spec.Overwrite, spec.Fingerprint, {}};
  for (int64_t u = first; u < total;) {
    if (ctx.Done()) {
      markJobInterrupted(host, runner, id);
      return false;
    }
    std::vector<batchedUnit> worked;
    std::optional<Error> failed;
    batchedUnit failing;
    bool gone = false;
    // What the units write is told in the chain of the event that asked for the job.
    std::optional<EventChain> chain = jobEventChain(host.Events(), id);
    ChainedEventScope in_chain(chain ? &*chain : nullptr);
    for (const int64_t end = std::min(total, u + kUnitBatch); u < end; ++u) {
      if (!worked.empty() && ctx.Done()) break;
      PluginJob current;
      if (!noteUnitRunning(host, runner, id, u, current)) {
        gone = true;
        break;
      }
      batchedUnit unit{u, worked.empty() ? current.Progress.Completed : u, {}};
      auto mine = own.find(u);
      unit_spec.Artifacts = mine != own.end() ? std::move(mine->second) : std::vector<JobArtifactSpec>{};
      if (Status st = steps.commitJobUnit(in_batch, host, current, u, unit_spec, true); !st) {
        failed = st.error();
        failing = std::move(unit);
        break;
      }
      for (const JobUnit& ju : current.Units) {
        if (ju.Index == u) unit.Paths = ju.CommittedPaths;
      }
      worked.push_back(std::move(unit));
    }
    if (Status st = batch->Commit(settle); !st) {
      markJobFailed(host, runner, id, st.error().Message());
      return false;
    }
    std::vector<JobUnitRecord> ends;
    for (const batchedUnit& unit : worked) {
      JobUnitRecord& rec = ends.emplace_back();
      rec.Job = id;
      rec.Unit = unit.Unit;
      rec.Status = "done";
      rec.CommittedPaths = unit.Paths;
      rec.Completed = unit.Unit + 1;
      rec.UpdatedAt = runner.now();
    }
    bool saved = false;
    {
      base::MutexLock lock(host.Mutex());
      Result<bool> recorded = recordJobUnitsLocked(jobsStoreOf(host), ends, false);
      saved = recorded && *recorded;
    }
    if (!saved) return false;
    for (const batchedUnit& unit : worked) {
      publishJobProgress(host, runner, id, plugin_id, digest, "unit", unit.Unit, unit.CompletedBefore, total);
      publishJobProgress(host, runner, id, plugin_id, digest, "unit", unit.Unit, unit.Unit + 1, total);
      publishJobLog(host, runner, id, plugin_id, digest, "info",
                    "unit " + std::to_string(unit.Unit + 1) + "/" + std::to_string(total) + " done");
    }
    if (failed) {
      publishJobProgress(host, runner, id, plugin_id, digest, "unit", failing.Unit, failing.CompletedBefore, total);
      markJobFailed(host, runner, id, failed->Message());
      return false;
    }
    if (gone) return false;
  }
  return true;
}

void runJob(JobsHost& host, jobRunner& runner, const base::Context& ctx, const std::string& id) {
  runStart start;
  {
    base::MutexLock lock(host.Mutex());
    Status st = editJobsLocked(jobsStoreOf(host), [&](JobsFile& file) -> Result<bool> {
      int64_t at = findJobByID(file, id);
      if (at < 0 || jobTerminal(file.Jobs[static_cast<size_t>(at)].State)) {
        start.stop = true;
        return false;
      }
      PluginJob& job = file.Jobs[static_cast<size_t>(at)];
      if (!jobKindSupported(job.Kind, job.Params.Text())) {
        start.unsupported = true;
        start.job = job;
        return false;
      }
      bool changed = false;
      if (job.State == "queued") {
        job.State = "running";
        job.Progress.Stage = "running";
        job.UpdatedAt = runner.now();
        changed = true;
      }
      start.job = job;
      return changed;
    });
    // A save that failed here is retried by the unit steps; a file that cannot be read
    // leaves the job for the next start.
    if (!st && start.job.ID.empty()) return;
  }
  if (start.stop) return;
  if (start.unsupported) {
    markJobFailed(host, runner, id, "unsupported plugin job kind " + base::Quote(start.job.Kind));
    return;
  }
  const std::string plugin_id = start.job.PluginID;
  const std::string digest = start.job.ContentDigest;
  PluginJob job = start.job;
  if (job.Progress.Stage == "running") {
    publishJobProgress(host, runner, id, plugin_id, digest, job.Progress.Stage, job.Progress.UnitIndex,
                       job.Progress.Completed, job.Progress.Total);
    publishJobLog(host, runner, id, plugin_id, digest, "info", "job running");
    base::MutexLock lock(host.Mutex());
    const JobsFile& file = jobsCopyLocked(jobsStoreOf(host));
    int64_t at = findJobByID(file, id);
    if (at < 0) return;
    job = file.Jobs[static_cast<size_t>(at)];
    if (jobTerminal(job.State)) return;
  }

  int64_t first = static_cast<int64_t>(job.Units.size());
  for (const JobUnit& u : job.Units) {
    if (u.Status == "pending" || u.Status == "running" || u.Status == "failed") {
      first = u.Index;
      break;
    }
  }
  const int64_t total = job.Progress.Total;
  const bool extract_all = job.Kind == "containers.extract-all";
  if (first >= total) {
    finishJob(host, runner, id, extract_all);
    return;
  }
  std::shared_ptr<JobSteps> steps = runner.steps();
  int64_t default_delay = 0;
  {
    std::lock_guard lock(runner.mu);
    default_delay = runner.options.DefaultUnitDelayMs;
  }
  const int64_t delay = jobKindWaits(job.Kind) ? parseUnitDelay(job.Params.Text(), default_delay) : 0;
  // Only an extraction changes its params while it runs.
  const std::optional<JobCommitSpec> spec = extract_all ? std::nullopt : parseJobCommitSpec(job.Params.Text());
  // A create-only unit's artifacts are on disk, flushed and named, before its end is
  // recorded, so that record needs no fsync of its own: a crash that loses it leaves the
  // unit to be worked again, and the unit then finds the files holding exactly the bytes
  // it makes (they name this job and unit, so no other writer made them). Any unit of
  // the run may be such a one, not only the first.
  const bool create_only = spec && spec->Overwrite != "replace";
  // Units that wait between them gain nothing from sharing a batch, and report each
  // artifact as soon as it is written.
  if (std::shared_ptr<JobArtifactBatch> batch = create_only && delay == 0 ? steps->openArtifactBatch(host) : nullptr) {
    if (runUnitBatches(host, runner, ctx, id, plugin_id, digest, first, total, *spec, *steps, batch)) {
      finishJob(host, runner, id, false);
    }
    return;
  }

  for (int64_t u = first; u < total; ++u) {
    if (ctx.Done()) {
      markJobInterrupted(host, runner, id);
      return;
    }
    PluginJob current;
    bool saved = !extract_all ? noteUnitRunning(host, runner, id, u, current)
                              : updateRunningJob(
                                    host, runner, id,
                                    [&](PluginJob& j) {
                                      j.Progress.Stage = "unit";
                                      j.Progress.UnitIndex = u;
                                      if (u < static_cast<int64_t>(j.Units.size())) {
                                        j.Units[static_cast<size_t>(u)].Status = "running";
                                      }
                                    },
                                    &current);
    if (!saved) return;
    publishJobProgress(host, runner, id, plugin_id, digest, "unit", u, current.Progress.Completed, total);
    if (delay > 0 && ctx.WaitFor(std::chrono::milliseconds(delay))) {
      markJobInterrupted(host, runner, id);
      return;
    }

    ExtractAllUnitOutcome outcome;
    // What the unit writes is told in the chain of the event that asked for the job.
    std::optional<EventChain> chain = jobEventChain(host.Events(), id);
    ChainedEventScope in_chain(chain ? &*chain : nullptr);
    if (extract_all) {
      Result<ExtractAllUnitOutcome> got = steps->runContainersExtractAllUnit(ctx, host, current, u);
      if (!got) {
        if (ctx.Done()) {
          markJobInterrupted(host, runner, id);
        } else {
          markJobFailed(host, runner, id, got.error().Message());
        }
        return;
      }
      outcome = std::move(*got);
    } else if (spec) {
      // The first unit of a run may have written its artifacts before the process
      // ended, without their record; with create-only artifacts any unit may have.
      const bool resumed = u == first || create_only;
      if (Status st = steps->commitJobUnit(ctx, host, current, u, *spec, resumed); !st) {
        markJobFailed(host, runner, id, st.error().Message());
        return;
      }
    }

    if (extract_all) {
      saved = updateRunningJob(host, runner, id, [&](PluginJob& j) {
        j.Progress.Completed = u + 1;
        j.Params = json::Raw(steps->mergeExtractAllTally(j.Params.Text(), outcome));
        if (u >= static_cast<int64_t>(j.Units.size())) return;
        JobUnit& unit = j.Units[static_cast<size_t>(u)];
        unit.Status = outcome.Status;
        unit.CommittedPaths = outcome.CommittedPaths;
        unit.Error = outcome.Error;
      });
    } else {
      // One append per unit, fsynced unless create_only; the jobs file takes it in at
      // the job's next edit.
      JobUnitRecord rec;
      rec.Job = id;
      rec.Unit = u;
      rec.Status = "done";
      for (const JobUnit& unit : current.Units) {
        if (unit.Index == u) rec.CommittedPaths = unit.CommittedPaths;
      }
      rec.Completed = u + 1;
      rec.UpdatedAt = runner.now();
      base::MutexLock lock(host.Mutex());
      Result<bool> recorded = recordJobUnitLocked(jobsStoreOf(host), rec, !create_only);
      saved = recorded && *recorded;
    }
    if (!saved) return;
    publishJobProgress(host, runner, id, plugin_id, digest, "unit", u, u + 1, total);
    if (!outcome.LogLine.empty()) {
      publishJobLog(host, runner, id, plugin_id, digest, outcome.Status == "failed" ? "warn" : "info",
                    outcome.LogLine);
    } else {
      publishJobLog(host, runner, id, plugin_id, digest, "info",
                    "unit " + std::to_string(u + 1) + "/" + std::to_string(total) + " done");
    }
  }
  finishJob(host, runner, id, extract_all);
}

// A mark: the change through a fresh read under the file lock, nothing for a job that
// is gone; answers the job as changed when change said it changed it.
std::optional<PluginJob> markJob(JobsHost& host, jobRunner& runner, std::string_view id,
                                 const std::function<bool(PluginJob&)>& change) {
  base::MutexLock lock(host.Mutex());
  std::optional<PluginJob> changed;
  (void)editJobsLocked(jobsStoreOf(host), [&](JobsFile& file) -> Result<bool> {
    int64_t at = findJobByID(file, id);
    if (at < 0) return false;
    PluginJob& job = file.Jobs[static_cast<size_t>(at)];
    if (change(job)) changed = job;
    job.UpdatedAt = runner.now();
    return true;
  });
  return changed;
}

}  // namespace

jobRunner* ensureJobRunner(JobsHost* host) {
  if (!host) return nullptr;
  std::call_once(host->Jobs().runnerOnce, [host] {
    auto runner = std::make_shared<jobRunner>(host);
    base::MutexLock lock(host->Mutex());
    host->Jobs().events = runner->events;
    host->Jobs().runner = std::move(runner);
  });
  base::MutexLock lock(host->Mutex());
  return host->Jobs().runner.get();
}

void SetJobRunnerOptions(JobsHost* host, JobRunnerOptions options) {
  jobRunner* runner = ensureJobRunner(host);
  if (!runner) return;
  std::lock_guard lock(runner->mu);
  runner->options = std::move(options);
}

void SetJobSteps(JobsHost* host, std::shared_ptr<JobSteps> steps) {
  jobRunner* runner = ensureJobRunner(host);
  if (!runner) return;
  std::lock_guard lock(runner->mu);
  runner->jobSteps = steps ? std::move(steps) : std::make_shared<JobSteps>();
}

void StartJobRunner(JobsHost* host, const base::Context& token) {
  jobRunner* runner = ensureJobRunner(host);
  if (!runner) return;
  {
    std::lock_guard lock(runner->mu);
    if (runner->closed) return;
    if (runner->active && runner->runnerLock) return;
    if (!runner->active) {
      base::CancelableContext c = base::WithCancel(token);
      runner->ctx = c.ctx;
      runner->cancel = c.cancel;
      runner->active = true;
    }
    if (!runner->poller.joinable()) {
      runner->poller = std::jthread([runner](std::stop_token stop) { pollLoop(std::move(stop), runner); });
    }
    // Without the lock another process runs the project's jobs; this runner stays
    // active and takes over at a later start or poll.
    if (!holdRunnerLockLocked(*runner)) return;
  }
  resumeAll(*host, *runner);
}

Status StopJobRunnerContext(JobsHost* host, const base::Context& token) {
  jobRunner* runner = ensureJobRunner(host);
  if (!runner) return {};
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lock(runner->mu);
    if (runner->cancel) cancels.push_back(runner->cancel);
    for (auto& [id, c] : runner->runs) cancels.push_back(c);
    runner->active = false;
  }
  for (auto& c : cancels) c();
  while (true) {
    {
      std::lock_guard lock(runner->mu);
      if (runner->runs.empty()) {
        dropRunnerLockIfIdleLocked(*runner);
        return {};
      }
    }
    if (token.WaitFor(kDrainPoll)) return Fail(Errorf("Plugin jobs did not stop: %w", token.Err().error()));
  }
}

void StopJobRunner(JobsHost* host) {
  jobRunner* runner = ensureJobRunner(host);
  if (!runner) return;
  std::chrono::milliseconds deadline;
  {
    std::lock_guard lock(runner->mu);
    deadline = runner->options.StopDeadline;
  }
  base::CancelableContext c = base::WithTimeout(base::Context::Background(), deadline);
  (void)StopJobRunnerContext(host, c.ctx);
  c.cancel();
}

Status CloseJobRunner(JobsHost* host, const base::Context& token) {
  jobRunner* runner = ensureJobRunner(host);
  if (!runner) return {};
  {
    std::lock_guard lock(runner->mu);
    runner->closed = true;
  }
  return StopJobRunnerContext(host, token);
}

void WaitJobsIdle(JobsHost* host, std::chrono::milliseconds timeout) {
  jobRunner* runner = ensureJobRunner(host);
  if (!runner) return;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    {
      std::lock_guard lock(runner->mu);
      if (runner->runs.empty()) return;
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(kDrainPoll);
  }
}

void kick(jobRunner& runner, std::string_view job_id) {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(runner.mu);
    for (uint64_t serial : runner.finishedTasks) {
      auto it = runner.tasks.find(serial);
      if (it == runner.tasks.end()) continue;
      done.push_back(std::move(it->second));
      runner.tasks.erase(it);
    }
    runner.finishedTasks.clear();
    const std::string id(job_id);
    if (runner.active && !runner.closed && runner.runnerLock && !runner.runs.contains(id)) {
      base::CancelableContext c = base::WithCancel(runner.ctx);
      runner.runs.emplace(id, c.cancel);
      const uint64_t serial = runner.nextTask++;
      jobRunner* r = &runner;
      runner.tasks.emplace(serial, std::jthread([r, id, serial, ctx = c.ctx] {
                             runJob(*r->host, *r, ctx, id);
                             std::lock_guard lock(r->mu);
                             r->runs.erase(id);
                             r->finishedTasks.push_back(serial);
                             dropRunnerLockIfIdleLocked(*r);
                           }));
    }
  }
  done.clear();  // finished tasks, joined outside the runner lock
}

void markJobFailed(JobsHost& host, jobRunner& runner, std::string_view job_id, std::string_view message) {
  std::optional<PluginJob> failed = markJob(host, runner, job_id, [&](PluginJob& job) {
    if (jobTerminal(job.State)) return false;
    job.State = "failed";
    job.Progress.Stage = "failed";
    job.Error = std::string(message);
    return true;
  });
  if (failed) notifyJobTerminal(host, runner, job_id, failed->PluginID, failed->ContentDigest, "failed", failed->Progress);
}

void markJobInterrupted(JobsHost& host, jobRunner& runner, std::string_view job_id) {
  (void)markJob(host, runner, job_id, [](PluginJob& job) {
    if (job.State != "running") return false;
    job.State = "queued";
    job.Progress.Stage = "queued";
    return true;
  });
}

void markJobCancelled(JobsHost& host, jobRunner& runner, std::string_view job_id) {
  (void)markJob(host, runner, job_id, [](PluginJob& job) {
    if (jobTerminal(job.State)) return false;
    job.State = "cancelled";
    job.Progress.Stage = "cancelled";
    return true;
  });
  std::lock_guard lock(runner.mu);
  auto it = runner.runs.find(std::string(base::TrimSpace(job_id)));
  if (it != runner.runs.end()) it->second();
}

int64_t parseUnitDelay(std::string_view params, int64_t def) {
  if (params.empty()) return def;
  Result<json::Value> doc = json::Parse(params);
  if (!doc || !doc->IsObject()) return def;
  const json::Value* v = doc->Get("unit_delay_ms");
  if (!v || !v->IsNumber()) return def;
  const double d = v->AsDouble();
  if (!(d >= 0)) return def;
  // The declared bound of the delay; a stored job asking for more still runs, waiting
  // at most this long per unit.
  if (d >= static_cast<double>(kMaxUnitDelayMs)) return kMaxUnitDelayMs;
  return static_cast<int64_t>(std::trunc(d));
}

}  // namespace zar::plugins::jobs
