// The records of plugin jobs: one job with its progress and units, the jobs file that
// holds every job of a project, the submission request, and the rules on states and
// kinds. Plain values, safe to copy between threads; the store that reads and writes
// them is store.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace zar::plugins {

inline constexpr std::string_view kJobsSchema = "zar.plugin.jobs/v1";
// The most units a job may have, and the most jobs that may be active at once.
inline constexpr int64_t kMaxJobUnits = 10000;
inline constexpr size_t kMaxActiveJobs = 32;
// The kind that extracts every entry of a packaged program, one entry a unit.
inline constexpr std::string_view kExtractAllKind = "containers.extract-all";

// Where a job stands; every member is left out when empty or 0, so a fresh job shows
// only its stage and total.
struct JobProgress {
  std::string Stage;       // "queued", "running", "unit", "done", "failed", "cancelled"
  int64_t UnitIndex = 0;   // the unit being worked on, from 0
  int64_t Completed = 0;   // units finished
  int64_t Total = 0;       // units, fixed at submission

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("stage", &JobProgress::Stage, json::OmitEmpty),
                        json::Field("unit_index", &JobProgress::UnitIndex, json::OmitEmpty),
                        json::Field("completed", &JobProgress::Completed, json::OmitEmpty),
                        json::Field("total", &JobProgress::Total, json::OmitEmpty));
  }
};

struct JobUnit {
  int64_t Index = 0;
  std::string Status;  // "pending", "running", "done", "failed", "skipped"
  std::vector<std::string> CommittedPaths;
  std::string Error;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("index", &JobUnit::Index), json::Field("status", &JobUnit::Status),
                        json::Field("committed_paths", &JobUnit::CommittedPaths, json::OmitEmpty),
                        json::Field("error", &JobUnit::Error, json::OmitEmpty));
  }
};

struct PluginJob {
  std::string ID;
  std::string PluginID;
  std::string ContentDigest;
  std::string Kind;
  std::string SourcePath;
  std::string SourceSHA256;
  std::string State;
  std::string IdempotencyKey;
  json::Raw Params;  // a JSON object as compact text; empty when none was stored
  JobProgress Progress;
  std::vector<JobUnit> Units;
  std::string Error;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &PluginJob::ID), json::Field("plugin_id", &PluginJob::PluginID),
                        json::Field("content_digest", &PluginJob::ContentDigest),
                        json::Field("kind", &PluginJob::Kind), json::Field("source_path", &PluginJob::SourcePath),
                        json::Field("source_sha256", &PluginJob::SourceSHA256),
                        json::Field("state", &PluginJob::State),
                        json::Field("idempotency_key", &PluginJob::IdempotencyKey, json::OmitEmpty),
                        json::Field("params", &PluginJob::Params, json::OmitEmpty),
                        json::Field("progress", &PluginJob::Progress), json::Field("units", &PluginJob::Units, json::OmitEmpty),
                        json::Field("error", &PluginJob::Error, json::OmitEmpty),
                        json::Field("created_at", &PluginJob::CreatedAt),
                        json::Field("updated_at", &PluginJob::UpdatedAt));
  }
};

// What the jobs file and the unit journal beside it were when a copy was read or
// written; not stored. A copy whose stamp still matches the files is what they hold,
// so a change can be made to it without reading them again.
struct JobsFileStamp {
  bool Valid = false;
  int64_t FileMtimeNs = -1;
  int64_t FileSize = -1;
  uint64_t FileIno = 0;
  int64_t JournalSize = -1;  // -1: no journal
  bool operator==(const JobsFileStamp&) const = default;
};

// The content of `.zevarizov/plugins/jobs.json`: every job, oldest submission first.
// Jobs are only appended, so a job keeps its position while the file exists.
struct JobsFile {
  std::string Schema;
  std::vector<PluginJob> Jobs;
  JobsFileStamp Stamp;  // not part of the file

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("schema", &JobsFile::Schema), json::Field("jobs", &JobsFile::Jobs));
  }
};

// One finished unit as the unit journal `.zevarizov/plugins/jobs-units.journal` holds
// it, one compact line each: a unit costs one durable append rather than a rewrite
// of the whole jobs file. Every read of the jobs file applies the journal to it, and
// every save of an edit takes the journal in and empties it.
struct JobUnitRecord {
  std::string Job;
  int64_t Unit = 0;
  std::string Status;
  std::vector<std::string> CommittedPaths;
  std::string Error;
  int64_t Completed = 0;  // the job's completed units once this one is done
  base::Time UpdatedAt;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("job", &JobUnitRecord::Job), json::Field("unit", &JobUnitRecord::Unit),
                        json::Field("status", &JobUnitRecord::Status),
                        json::Field("committed_paths", &JobUnitRecord::CommittedPaths, json::OmitEmpty),
                        json::Field("error", &JobUnitRecord::Error, json::OmitEmpty),
                        json::Field("completed", &JobUnitRecord::Completed),
                        json::Field("updated_at", &JobUnitRecord::UpdatedAt));
  }
};

// What a submission asks for. The first five strings are required and trimmed.
struct PluginJobSubmitRequest {
  std::string PluginID;
  std::string ContentDigest;
  std::string Kind;
  std::string SourcePath;
  std::string SourceSHA256;
  std::string IdempotencyKey;
  int64_t UnitCount = 0;
  int64_t UnitDelayMs = 0;  // above 0: written into the params as "unit_delay_ms"
  std::string Params;       // a JSON object as text; empty means {}
};

// "queued", "created" and "running" are active; every other state is terminal and final.
bool jobActive(std::string_view state);
bool jobTerminal(std::string_view state);

// The kinds the runner knows ("noop", "noop-commit", "containers.extract-all", every
// "zar.examples." kind), or any kind whose params hold a commit request. Case
// matters.
bool jobKindSupported(std::string_view kind, std::string_view params);

// The kinds that wait the unit delay between units.
bool jobKindWaits(std::string_view kind);

}  // namespace zar::plugins
