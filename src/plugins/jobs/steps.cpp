#include "plugins/jobs/steps.h"

#include "plugins/host/host.h"
#include "plugins/host/services.h"

namespace zar::plugins::jobs {

Status JobSteps::enrichExtractAllJobSubmit(const base::Context&, Host&, PluginJobSubmitRequest&) { return {}; }

std::string jobArtifactSidecar(const PluginJob& job, const JobCommitSpec& spec, int64_t unit) {
  json::Writer w;
  w.BeginObject();
  w.Key("fingerprint");
  writeFingerprint(w, spec.Fingerprint, false);
  w.Key("job_id");
  w.String(job.ID);
  w.Key("plugin_id");
  w.String(job.PluginID);
  w.Key("schema");
  w.String("zar.plugin.job-artifact-meta/v1");
  w.Key("unit_index");
  w.Int(unit);
  w.EndObject();
  Result<std::string> text = std::move(w).Finish();
  return text ? *text : std::string();
}

std::string noopArtifactBytes(const PluginJob& job, const JobCommitSpec& spec, std::string_view path, int64_t unit) {
  if (path.ends_with(".meta.json")) return jobArtifactSidecar(job, spec, unit);
  return "noop job " + job.ID + " unit " + std::to_string(unit) + "\n";
}

Status JobSteps::commitJobUnit(const base::Context& ctx, Host& host, PluginJob& job, int64_t unit,
                               const JobCommitSpec& spec) {
  std::shared_ptr<JobCommitBackend> backend = host.jobCommit;
  if (!backend) return {};
  JobUnit* record = nullptr;
  for (JobUnit& u : job.Units) {
    if (u.Index == unit) record = &u;
  }
  for (const JobArtifactSpec& artifact : spec.Artifacts) {
    if (artifact.Path.empty() || artifact.UnitIndex != unit) continue;
    if (spec.Overwrite == "never") {
      bool matches = ZAR_TRY(backend->ArtifactFingerprintMatches(ctx, artifact.Path, spec.Fingerprint));
      if (matches) {
        // Recorded as the params name it: nothing was written.
        if (record) record->CommittedPaths.push_back(artifact.Path);
        continue;
      }
    }
    JobArtifactWrite write{job.ID, job.PluginID, artifact.Path, noopArtifactBytes(job, spec, artifact.Path, unit),
                           spec.Overwrite};
    JobArtifactWriteResult done = ZAR_TRY(backend->CommitJobArtifact(ctx, write));
    if (record && !done.Path.empty()) record->CommittedPaths.push_back(done.Path);
  }
  return {};
}

bool JobSteps::jobFingerprintSkipsAll(const base::Context& ctx, Host& host, const JobCommitSpec& spec) {
  std::shared_ptr<JobCommitBackend> backend = host.jobCommit;
  if (!backend || spec.Overwrite != "never" || fingerprintKey(spec.Fingerprint).empty()) return false;
  for (const JobArtifactSpec& artifact : spec.Artifacts) {
    if (artifact.Path.empty()) continue;
    Result<bool> matches = backend->ArtifactFingerprintMatches(ctx, artifact.Path, spec.Fingerprint);
    if (!matches || !*matches) return false;
  }
  return true;
}

Result<ExtractAllUnitOutcome> JobSteps::runContainersExtractAllUnit(const base::Context&, Host&, const PluginJob&,
                                                                    int64_t) {
  return Fail("job extract backend not configured");
}

std::string JobSteps::mergeExtractAllTally(std::string_view params, const ExtractAllUnitOutcome&) {
  return std::string(params);
}

bool JobSteps::extractAllTallyHasFailures(std::string_view) { return false; }

std::string JobSteps::extractAllTerminalLog(std::string_view) { return {}; }

}  // namespace zar::plugins::jobs
