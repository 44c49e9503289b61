// The steps of a job's work that belong to the artifact and extraction subsystem: the
// commit of a unit's artifacts, the reuse check of a submission, and the units of the
// "containers.extract-all" kind. The runner and the submission call them through this
// seam (SetJobSteps); this build has no artifact commit or extraction yet, so the base
// does nothing where the work is optional and refuses where it is the job itself.
// Called without the host lock, from run tasks and submitting threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugins/jobs/job_commit.h"
#include "plugins/jobs/records.h"

namespace zar::plugins {
class Host;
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

class JobSteps {
 public:
  virtual ~JobSteps() = default;
  // Completes a "containers.extract-all" request (its entries and unit count) before
  // the submission's own checks; may change req. The base leaves it as it is.
  virtual Status enrichExtractAllJobSubmit(const base::Context& ctx, Host& host, PluginJobSubmitRequest& req);
  // Writes the artifacts of unit in spec and records them in the unit of job (the
  // runner's working copy). The base, without a commit backend, writes nothing.
  virtual Status commitJobUnit(const base::Context& ctx, Host& host, PluginJob& job, int64_t unit,
                               const JobCommitSpec& spec);
  // Whether every artifact of spec already exists with its fingerprint, so a new job
  // can be recorded as completed. The base, without a commit backend, answers false.
  virtual bool jobFingerprintSkipsAll(const base::Context& ctx, Host& host, const JobCommitSpec& spec);
  // Extracts the entry of unit. The base has no extraction backend and fails with
  // "job extract backend not configured".
  virtual Result<ExtractAllUnitOutcome> runContainersExtractAllUnit(const base::Context& ctx, Host& host,
                                                                    const PluginJob& job, int64_t unit);
  // The params with the outcome's increments added to their tally.
  virtual std::string mergeExtractAllTally(std::string_view params, const ExtractAllUnitOutcome& outcome);
  // Whether the tally in params counts a failed entry.
  virtual bool extractAllTallyHasFailures(std::string_view params);
  // The summary line logged when an extract-all job ends; "" logs none.
  virtual std::string extractAllTerminalLog(std::string_view params);
};

}  // namespace zar::plugins::jobs
