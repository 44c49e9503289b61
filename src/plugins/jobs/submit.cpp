#include "plugins/jobs/submit.h"

#include <optional>

#include "base/ids.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/jobs_host.h"
#include "plugins/jobs/notify.h"
#include "plugins/jobs/runner.h"
#include "plugins/jobs/store.h"

namespace zar::plugins::jobs {
namespace {

using plugincontract::FailIssue;

inline const base::ContextKey kJobRequestCaller{"plugin.job-request-caller"};

// Whether every path the job committed is still in the project; a host without a commit
// backend cannot tell and takes them as there.
bool committedPathsExist(const base::Context& ctx, JobsHost& host, const PluginJob& job) {
  std::shared_ptr<JobCommitBackend> backend = host.Services().jobCommit;
  if (!backend) return true;
  for (const JobUnit& unit : job.Units) {
    for (const std::string& path : unit.CommittedPaths) {
      Result<bool> there = backend->ArtifactExists(ctx, path);
      if (there && !*there) return false;
    }
  }
  return true;
}

// The client's refusal of a job that writes, before the grant is looked at.
Status checkJobRequestCaller(const base::Context& ctx) {
  const auto* caller = ctx.Value<std::optional<JobRequestCaller>>(kJobRequestCaller);
  if (!caller || !*caller) return {};
  if ((*caller)->ReadOnlyServer) return FailIssue("plugin.read_only_mode", "server is read-only");
  if (!(*caller)->MayWrite) return FailIssue("plugin.forbidden", "missing capability write");
  return {};
}

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

size_t activeJobs(const JobsFile& file) {
  size_t n = 0;
  for (const PluginJob& job : file.Jobs) n += jobActive(job.State) ? 1 : 0;
  return n;
}

std::unexpected<Error> limitReached() {
  return FailIssue("plugin.limit_exceeded", "max concurrent plugin jobs per project reached");
}

// The params to store: {} for none, and the unit delay set into them when above 0.
std::string submittedParams(const PluginJobSubmitRequest& req) {
  std::string params = req.Params.empty() ? std::string("{}") : req.Params;
  if (req.UnitDelayMs <= 0) {
    Result<std::string> compact = json::Compact(params);
    return compact ? *compact : params;
  }
  Result<json::Value> doc = json::Parse(params);
  json::Value obj = doc && doc->IsObject() ? std::move(*doc) : json::Value::MakeObject();
  obj.Set("unit_delay_ms", json::Value(static_cast<long long>(req.UnitDelayMs)));
  json::Writer w;
  w.WriteValue(obj);
  Result<std::string> text = std::move(w).Finish();
  return text ? *text : std::string("{}");
}

// The new job as it would be recorded, before its id and times.
PluginJob wouldBeJob(const PluginJobSubmitRequest& req, std::string params) {
  PluginJob job;
  job.PluginID = req.PluginID;
  job.ContentDigest = req.ContentDigest;
  job.Kind = req.Kind;
  job.SourcePath = req.SourcePath;
  job.SourceSHA256 = req.SourceSHA256;
  job.IdempotencyKey = trimmed(req.IdempotencyKey);
  job.Params = json::Raw(std::move(params));
  job.Progress.Total = req.UnitCount;
  job.Units.reserve(static_cast<size_t>(req.UnitCount));
  for (int64_t i = 0; i < req.UnitCount; ++i) job.Units.push_back(JobUnit{i, "pending", {}, {}});
  return job;
}

}  // namespace

base::Context WithJobRequestCaller(const base::Context& ctx, JobRequestCaller caller) {
  return base::WithValue(ctx, kJobRequestCaller, std::optional<JobRequestCaller>(caller));
}

base::Context WithoutJobRequestCaller(const base::Context& ctx) {
  return base::WithValue(ctx, kJobRequestCaller, std::optional<JobRequestCaller>());
}

const PluginJob* findCompletedJobByFingerprint(JobsHost& host, std::string_view kind, std::string_view plugin_id,
                                               const JobFingerprint& fp) {
  const std::string key = fingerprintKey(fp);
  if (key.empty()) return nullptr;
  for (const PluginJob& job : jobsCopyLocked(jobsStoreOf(host)).Jobs) {
    if (job.PluginID != plugin_id || job.Kind != kind || job.State != "completed") continue;
    std::optional<JobCommitSpec> spec = parseJobCommitSpec(job.Params.Text());
    if (spec && fingerprintKey(spec->Fingerprint) == key) return &job;
  }
  return nullptr;
}

Result<PluginJob> PluginJobSubmit(JobsHost* host, const base::Context& ctx, PluginJobSubmitRequest req) {
  if (!host) return Fail(PluginsNotLoaded());
  req.PluginID = trimmed(req.PluginID);
  req.ContentDigest = trimmed(req.ContentDigest);
  req.Kind = trimmed(req.Kind);
  req.SourcePath = trimmed(req.SourcePath);
  req.SourceSHA256 = trimmed(req.SourceSHA256);
  if (req.PluginID.empty() || req.ContentDigest.empty() || req.Kind.empty() || req.SourcePath.empty() ||
      req.SourceSHA256.empty()) {
    return FailIssue("plugin.invalid_input",
                     "plugin_id, content_digest, kind, source_path, and source_sha256 are required");
  }
  if (!jobKindSupported(req.Kind, req.Params)) {
    return FailIssue("plugin.invalid_input", "unsupported plugin job kind " + base::Quote(req.Kind));
  }
  jobRunner* runner = ensureJobRunner(host);
  std::shared_ptr<JobSteps> steps = runner->steps();
  ZAR_CHECK(steps->enrichExtractAllJobSubmit(ctx, *host, req, {}));
  if (req.UnitCount < 1 || req.UnitCount > kMaxJobUnits) {
    return FailIssue("plugin.invalid_input", "unit_count must be 1.." + std::to_string(kMaxJobUnits));
  }

  PluginJob job;
  std::optional<JobCommitSpec> spec;
  std::optional<PluginJob> earlier;
  {
    base::MutexLock lock(host->Mutex());
    ZAR_CHECK(reloadJobsLocked(jobsStoreOf(*host)));
    const JobsFile& file = jobsCopyLocked(jobsStoreOf(*host));
    if (const PluginJob* same = findJobByIdempotencyKey(file, req.IdempotencyKey, req.PluginID)) return *same;
    if (activeJobs(file) >= kMaxActiveJobs) return limitReached();
    Record plugin = ZAR_TRY(host->PluginGetLocked(req.PluginID));
    if (!plugin.Enabled) return FailIssue("plugin.precondition_failed", "plugin is not enabled");
    if (req.ContentDigest != plugin.ContentDigest) {
      return FailIssue("plugin.digest_stale", "content digest does not match active release");
    }
    job = wouldBeJob(req, submittedParams(req));
    spec = parseJobCommitSpec(job.Params.Text());
    // A job that writes into the project needs the release's write grant: the artifacts
    // are the host's bytes, but where they go is the plugin's choice.
    if (spec || job.Kind == kExtractAllKind) {
      ZAR_CHECK(checkJobRequestCaller(ctx));
      if (!host->lookupGrantLocked(job.PluginID, job.ContentDigest, "project.files.write").Found) {
        return FailIssue("plugin.capability_denied", "project.files.write is not granted");
      }
    }
    if (spec) {
      if (const PluginJob* found = findCompletedJobByFingerprint(*host, job.Kind, job.PluginID, spec->Fingerprint)) {
        earlier = *found;
      }
    }
  }
  // The earlier job stands for this one only while what it committed is still there:
  // once a file of it was deleted, asking again must make it again.
  if (earlier && committedPathsExist(ctx, *host, *earlier)) return *earlier;
  // The commit backend calls into the engine, which must not meet the host lock held.
  const bool already_done = spec && steps->jobFingerprintSkipsAll(ctx, *host, *spec);

  job.ID = ZAR_TRY(base::NewUlid());
  job.CreatedAt = job.UpdatedAt = runner->now();
  if (already_done) {
    job.State = "completed";
    job.Progress.Stage = "done";
    job.Progress.Completed = job.Progress.Total;
    for (JobUnit& u : job.Units) u.Status = "done";
  } else {
    job.State = "queued";
    job.Progress.Stage = "queued";
  }
  // Whoever asked for it, a job's writes and its end are root events, heard by its own
  // plugin too: a job is the system's work, and no event is derived from another. The
  // loop a handler could start that way is bounded by the finished-job shortcut, the
  // idempotency key and the active-job limit above.
  std::optional<PluginJob> existing;
  Status saved;
  {
    base::MutexLock lock(host->Mutex());
    // The checks are made again on the fresh read under the file lock, so neither a
    // submission of this process nor one of another process slips between them.
    saved = editJobsLocked(jobsStoreOf(*host), [&](JobsFile& file) -> Result<bool> {
      if (const PluginJob* same = findJobByIdempotencyKey(file, req.IdempotencyKey, req.PluginID)) {
        existing = *same;
        return false;
      }
      if (!already_done && activeJobs(file) >= kMaxActiveJobs) return limitReached();
      file.Jobs.push_back(job);
      return true;
    });
  }
  ZAR_CHECK(saved);
  if (existing) return *existing;
  if (already_done) {
    notifyJobTerminal(*host, *runner, job.ID, job.PluginID, job.ContentDigest, job.State, job.Progress);
  } else {
    kick(*runner, job.ID);
  }
  return job;
}

Result<std::vector<PluginJob>> PluginJobList(JobsHost* host, const base::Context&, std::string_view plugin_id) {
  if (!host) return Fail(PluginsNotLoaded());
  const std::string want = trimmed(plugin_id);
  std::vector<PluginJob> out;
  {
    base::MutexLock lock(host->Mutex());
    ZAR_CHECK(reloadJobsLocked(jobsStoreOf(*host)));
    for (const PluginJob& job : jobsCopyLocked(jobsStoreOf(*host)).Jobs) {
      if (want.empty() || job.PluginID == want) out.push_back(job);
    }
  }
  sortJobsByUpdated(out);
  if (out.size() > kMaxListedJobs) out.resize(kMaxListedJobs);
  return out;
}

Result<PluginJob> PluginJobStatus(JobsHost* host, const base::Context&, std::string_view job_id) {
  if (!host) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  ZAR_CHECK(reloadJobsLocked(jobsStoreOf(*host)));
  const JobsFile& file = jobsCopyLocked(jobsStoreOf(*host));
  int64_t at = findJobByID(file, job_id);
  if (at < 0) return FailIssue("plugin.not_found", "job not found");
  return file.Jobs[static_cast<size_t>(at)];
}

Result<PluginJob> PluginJobCancel(JobsHost* host, const base::Context&, std::string_view job_id) {
  if (!host) return Fail(PluginsNotLoaded());
  const std::string id = trimmed(job_id);
  jobRunner* runner = ensureJobRunner(host);
  PluginJob job;
  bool cancelled = false;
  {
    base::MutexLock lock(host->Mutex());
    ZAR_CHECK(editJobsLocked(jobsStoreOf(*host), [&](JobsFile& file) -> Result<bool> {
      int64_t at = findJobByID(file, id);
      if (at < 0) return FailIssue("plugin.not_found", "job not found");
      PluginJob& found = file.Jobs[static_cast<size_t>(at)];
      if (jobTerminal(found.State)) {
        job = found;
        return false;
      }
      found.State = "cancelled";
      found.Progress.Stage = "cancelled";
      found.UpdatedAt = runner->now();
      job = found;
      cancelled = true;
      return true;
    }));
  }
  // Only a cancellation the file holds is announced: one that failed to save was
  // returned above, so no watcher or plugin hears of an end that a restart would undo.
  if (!cancelled) return job;
  notifyJobTerminal(*host, *runner, job.ID, job.PluginID, job.ContentDigest, "cancelled", job.Progress);
  markJobCancelled(*host, *runner, job.ID);
  return job;
}

Status CancelPluginJobsForPlugin(JobsHost* host, std::string_view plugin_id) {
  if (!host) return {};
  jobRunner* runner = ensureJobRunner(host);
  std::vector<PluginJob> cancelled;
  {
    base::MutexLock lock(host->Mutex());
    ZAR_CHECK(editJobsLocked(jobsStoreOf(*host), [&](JobsFile& file) -> Result<bool> {
      const base::Time now = runner->now();
      for (PluginJob& job : file.Jobs) {
        if (job.PluginID != plugin_id || jobTerminal(job.State)) continue;
        job.State = "cancelled";
        job.Progress.Stage = "cancelled";
        job.UpdatedAt = now;
        cancelled.push_back(job);
      }
      return !cancelled.empty();
    }));
  }
  for (const PluginJob& job : cancelled) {
    notifyJobTerminal(*host, *runner, job.ID, job.PluginID, job.ContentDigest, "cancelled", job.Progress);
    markJobCancelled(*host, *runner, job.ID);
  }
  return {};
}

}  // namespace zar::plugins::jobs
