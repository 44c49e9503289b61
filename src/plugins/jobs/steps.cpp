#include "plugins/jobs/steps.h"

#include "base/unicode.h"
#include "executable/manifest.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/jobs_host.h"
#include "plugins/host/services.h"
#include "plugins/jobs/extract_all.h"

namespace zar::plugins::jobs {

using plugincontract::FailIssue;

Status JobSteps::enrichExtractAllJobSubmit(const base::Context& ctx, JobsHost& host, PluginJobSubmitRequest& req,
                                           std::string_view input) {
  if (req.Kind != kExtractAllKind) return {};
  if (req.UnitCount >= 1 && extractAllParamsHasEntries(req.Params)) return {};
  std::shared_ptr<JobInspectBackend> inspect = host.Services().jobInspect;
  if (!inspect) return FailIssue("plugin.precondition_failed", "job inspect backend not configured");
  const std::string dest_dir = destDirFromExtractAllSubmit(input, req);
  auto inspected_manifest = inspect->InspectExecutable(ctx, req.SourcePath);
  if (!inspected_manifest) {
    // A file no provider can read (a zip, a tar) is the caller's choice of source, told
    // as the inspector tells it, not a fault of the host.
    const auto* problem = inspected_manifest.error().As<executable::Problem>();
    if (problem && problem->Code == executable::kProblemParse) {
      return FailIssue("plugin.unsupported", problem->Detail.empty() ? problem->Title : problem->Detail);
    }
    return Fail(inspected_manifest.error());
  }
  executable::Manifest manifest = std::move(*inspected_manifest);
  std::string_view inspected = base::TrimUnicodeSpace(manifest.Source.SHA256);
  if (!inspected.empty() && inspected != req.SourceSHA256) {
    return FailIssue("plugin.invalid_input", "source_sha256 does not match inspect manifest");
  }
  std::vector<ExtractAllEntry> entries = ExtractAllEntriesFromManifest(dest_dir, manifest);
  if (entries.empty()) return FailIssue("plugin.invalid_input", "no extractable entries in inspect manifest");
  // Entries of one program often share a name; each gets a file of its own rather than
  // all but the first finding the first one's file there.
  uniqueExtractAllDests(entries);
  req.UnitCount = static_cast<int64_t>(entries.size());
  req.Params = ZAR_TRY(marshalExtractAllJobParams(dest_dir, req.SourceSHA256, entries));
  return {};
}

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

Status JobSteps::commitJobUnit(const base::Context& ctx, JobsHost& host, PluginJob& job, int64_t unit,
                               const JobCommitSpec& spec, bool resumed) {
  std::shared_ptr<JobCommitBackend> backend = host.Services().jobCommit;
  if (!backend) return {};
  JobUnit* record = nullptr;
  for (JobUnit& u : job.Units) {
    if (u.Index == unit) record = &u;
  }
  for (const JobArtifactSpec& artifact : spec.Artifacts) {
    if (artifact.Path.empty() || artifact.UnitIndex != unit) continue;
    if (spec.Overwrite == "never") {
      // Made before from the same inputs, unless only its sidecar is left.
      bool matches = ZAR_TRY(backend->ArtifactFingerprintMatches(ctx, artifact.Path, spec.Fingerprint)) &&
                     ZAR_TRY(backend->ArtifactExists(ctx, artifact.Path));
      if (matches) {
        // Recorded as the params name it: nothing was written.
        if (record) record->CommittedPaths.push_back(artifact.Path);
        continue;
      }
    }
    JobArtifactWrite write{job.ID, job.PluginID, artifact.Path, noopArtifactBytes(job, spec, artifact.Path, unit),
                           spec.Overwrite};
    Result<JobArtifactWriteResult> done = backend->CommitJobArtifact(ctx, write);
    if (!done) {
      // The bytes name this job and unit, so no other writer could have made them: the
      // file is this unit's own, written before the process ended and not yet recorded.
      if (resumed && spec.Overwrite != "replace" && ZAR_TRY(backend->ArtifactHolds(ctx, artifact.Path, write.Data))) {
        if (record) record->CommittedPaths.push_back(artifact.Path);
        continue;
      }
      return std::unexpected(done.error());
    }
    if (record && !done->Path.empty()) record->CommittedPaths.push_back(done->Path);
  }
  return {};
}

std::shared_ptr<JobArtifactBatch> JobSteps::openArtifactBatch(JobsHost& host) {
  std::shared_ptr<JobCommitBackend> backend = host.Services().jobCommit;
  return backend ? backend->OpenArtifactBatch() : nullptr;
}

bool JobSteps::jobFingerprintSkipsAll(const base::Context& ctx, JobsHost& host, const JobCommitSpec& spec) {
  std::shared_ptr<JobCommitBackend> backend = host.Services().jobCommit;
  if (!backend || spec.Overwrite != "never" || fingerprintKey(spec.Fingerprint).empty()) return false;
  for (const JobArtifactSpec& artifact : spec.Artifacts) {
    if (artifact.Path.empty()) continue;
    // A sidecar that outlived its artifact does not stand for it.
    Result<bool> there = backend->ArtifactExists(ctx, artifact.Path);
    if (!there || !*there) return false;
    Result<bool> matches = backend->ArtifactFingerprintMatches(ctx, artifact.Path, spec.Fingerprint);
    if (!matches || !*matches) return false;
  }
  return true;
}

Result<ExtractAllUnitOutcome> JobSteps::runContainersExtractAllUnit(const base::Context& ctx, JobsHost& host,
                                                                    const PluginJob& job, int64_t unit) {
  std::shared_ptr<JobExtractBackend> extract = host.Services().jobExtract;
  if (!extract) return Fail("job extract backend not configured");
  ExtractAllParams params = ZAR_TRY(parseExtractAllParams(job.Params.Text()));
  if (unit < 0 || unit >= static_cast<int64_t>(params.Entries.size())) {
    return Fail("extract-all unit " + std::to_string(unit) + " out of range");
  }
  const ExtractAllEntry& entry = params.Entries[static_cast<size_t>(unit)];
  if (base::TrimUnicodeSpace(entry.Dest).empty() || base::TrimUnicodeSpace(entry.ID).empty()) {
    return Fail("extract-all entry " + std::to_string(unit) + " missing id or dest");
  }
  if (ctx.Done()) return std::unexpected(ctx.Err().error());
  const ExtractJobUnitRequest req{job.SourcePath, job.SourceSHA256, entry.ID, entry.Representation, entry.Dest};
  ExtractJobUnitResult got = ZAR_TRY(extract->ExtractJobUnit(ctx, req));
  ExtractAllUnitOutcome out;
  if (got.Skipped) {
    out.Status = "skipped";
    out.Skipped = 1;
    out.LogLine = "skipped " + entry.Dest + " (exists)";
  } else if (got.Failed) {
    out.Status = "failed";
    out.Failed = 1;
    out.Error = got.ErrDetail;
    out.LogLine = "failed " + entryNameForLog(entry) + ": " + got.ErrDetail;
  } else {
    out.Status = "done";
    out.Wrote = 1;
    if (!got.Path.empty()) out.CommittedPaths.push_back(got.Path);
    out.LogLine = "wrote " + entryNameForLog(entry);
  }
  return out;
}

std::string JobSteps::mergeExtractAllTally(std::string_view params, const ExtractAllUnitOutcome& outcome) {
  return jobs::mergeExtractAllTally(params, outcome.Wrote, outcome.Skipped, outcome.Failed);
}

bool JobSteps::extractAllTallyHasFailures(std::string_view params) { return readExtractAllTally(params).Failed >= 1; }

std::string JobSteps::extractAllTerminalLog(std::string_view params) {
  return jobs::extractAllTerminalLog(readExtractAllTally(params));
}

}  // namespace zar::plugins::jobs
