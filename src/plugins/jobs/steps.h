// The steps of a job's work that write into the project: the commit of a unit's
// artifacts, the reuse check of a submission, and the submission and units of the
// "containers.extract-all" kind. The runner and the submission call them through this
// seam (SetJobSteps; tests put scripted steps in). The writes go through the host's
// JobCommitBackend and JobExtractBackend and the inspection through its
// JobInspectBackend, all of which the engine installs; without them the commit does
// nothing, and extract-all submissions and units are refused.
// Called without the host lock, from run tasks and submitting threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugins/jobs/job_commit.h"
#include "plugins/jobs/records.h"

namespace zar::plugins {
class JobsHost;
class JobArtifactBatch;
}

namespace zar::plugins::jobs {

// What one "containers.extract-all" unit did: its status ("done", "skipped",
// "failed"), the paths it wrote, its error, the tally increments and its log line.
struct ExtractAllUnitOutcome {
  std::string Status;
  std::vector<std::string> CommittedPaths;
  std::string Error;
  int64_t Wrote = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;
  std::string LogLine;
};

// The bytes a unit writes for the artifact at path: the sidecar document for a path
// ending in ".meta.json", else "noop job <id> unit <n>" and a line feed.
std::string noopArtifactBytes(const PluginJob& job, const JobCommitSpec& spec, std::string_view path, int64_t unit);
// The artifact sidecar "zar.plugin.job-artifact-meta/v1": compact, members by name.
std::string jobArtifactSidecar(const PluginJob& job, const JobCommitSpec& spec, int64_t unit);

class JobSteps {
 public:
  virtual ~JobSteps() = default;
  // Completes a "containers.extract-all" request before the submission's own checks,
  // unless it already has a unit and entries: inspects the source, chooses its entries
  // and their destinations (distinct within the job) in the folder of input's or the
  // params' "dest_dir" or beside the source, and replaces the unit count and the params.
  // input is the document of the action that asked for the job ("" for none).
  virtual Status enrichExtractAllJobSubmit(const base::Context& ctx, JobsHost& host, PluginJobSubmitRequest& req,
                                           std::string_view input);
  // Writes the artifacts of unit in spec through the host's commit backend and records
  // them in the unit of job (the runner's working copy); under "never" an artifact whose
  // sidecar already holds the fingerprint is recorded as named and not written. Without
  // a commit backend nothing is written. A backend error ends the unit; what it wrote
  // before stays.
  // A resumed unit (stored "running" when the run began: a process ended inside it)
  // finds the create-only artifacts it wrote before that end; one holding exactly the
  // bytes this unit makes is recorded as written, any other content still fails.
  virtual Status commitJobUnit(const base::Context& ctx, JobsHost& host, PluginJob& job, int64_t unit,
                               const JobCommitSpec& spec, bool resumed = false);
  // A batch of the host's commit backend in which several units' create-only writes
  // share their flushes and index writes (commitJobUnit given a context that carries it
  // under kJobArtifactBatchKey); none without a backend or when it settles each write
  // on its own.
  virtual std::shared_ptr<JobArtifactBatch> openArtifactBatch(JobsHost& host);
  // Whether every artifact of spec already exists with its fingerprint, so a new job
  // can be recorded as completed: only under "never" with a fingerprint key; false
  // without a commit backend. Called without the host lock.
  virtual bool jobFingerprintSkipsAll(const base::Context& ctx, JobsHost& host, const JobCommitSpec& spec);
  // Extracts the entry of unit through the host's extraction backend ("job extract
  // backend not configured" without one). Errors of the params, the unit index or the
  // backend end the job; an entry that could not be extracted is a "failed" outcome.
  virtual Result<ExtractAllUnitOutcome> runContainersExtractAllUnit(const base::Context& ctx, JobsHost& host,
                                                                    const PluginJob& job, int64_t unit);
  // The params with the outcome's increments added to their tally.
  virtual std::string mergeExtractAllTally(std::string_view params, const ExtractAllUnitOutcome& outcome);
  // Whether the tally in params counts a failed entry.
  virtual bool extractAllTallyHasFailures(std::string_view params);
  // The summary line logged when an extract-all job ends; "" logs none.
  virtual std::string extractAllTerminalLog(std::string_view params);
};

}  // namespace zar::plugins::jobs
