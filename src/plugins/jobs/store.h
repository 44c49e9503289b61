// The jobs file of a project, `.zevarizov/plugins/jobs.json`, and the host's copy of it
// (JobsStore). Reads need only the host lock; every change is made under the
// host lock and an exclusive lock on `.zevarizov/plugins/jobs.lock`, held from a fresh
// read of the file to the rename of the new one, and is applied to that fresh read by
// job id. So a `plugin job` command and a server on the same project never lose each
// other's changes, while within one process the host lock orders everything.
//
// Lock order: the host lock, then the file lock. Every function here expects mu held.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "plugins/jobs/records.h"

namespace zar::plugins {
class JobsHost;
}

namespace zar::plugins::jobs {

// What the jobs file functions use of the plugin host: the project whose jobs file they
// read and write, and the host's copy of it (empty until first read). Both live as long
// as the host; the copy is guarded by the host lock.
struct JobsStore {
  std::string_view root;
  std::shared_ptr<JobsFile>& copy;
};
// The store of host's jobs file.
JobsStore jobsStoreOf(JobsHost& host);

// The project root joined with .zevarizov/plugins/jobs.json.
std::string JobsPath(std::string_view root);
// The lock file beside it that every change holds.
std::string JobsLockPath(std::string_view root);
// The unit journal beside it (JobUnitRecord).
std::string JobsJournalPath(std::string_view root);

// The file as it is, with the unit journal applied: a missing one is the empty store
// (nothing is written); a read or decode error of the file is returned as it is and
// the file is never repaired. A journal line that does not decode (the torn end of an
// append that a killed process left) is passed over: its unit was never recorded. An
// empty schema reads as "zar.plugin.jobs/v1"; params are kept as compact text.
Result<JobsFile> loadJobsFile(std::string_view root);
// The first unit of job with index, or null.
const JobUnit* findJobUnit(const PluginJob& job, int64_t index);
JobUnit* findJobUnit(PluginJob& job, int64_t index);
// A unit record applied to the job it names: nothing for a job that is gone or
// finished. Applying one twice changes nothing more than applying it once.
void applyJobUnitRecord(JobsFile& file, const JobUnitRecord& rec);
// One unit's step, under the file lock: appended to the unit journal and applied to
// the host's copy (read afresh first unless its stamp matches the files). False, and
// nothing written, when the job is gone or finished. A durable record is fsynced, and
// so are the records before it; one that is not (a unit's start, or the end of a unit
// whose create-only artifacts are already on disk) may be lost to a crash, which leaves
// the unit to be worked again.
Result<bool> recordJobUnitLocked(JobsStore store, const JobUnitRecord& rec, bool durable);
// recordJobUnitLocked for the steps of several units of the job recs name (all the
// same one), in their order and in one append.
Result<bool> recordJobUnitsLocked(JobsStore store, std::span<const JobUnitRecord> recs, bool durable);
// The whole store, indented by two spaces with a final line feed, through a temporary
// `.jobs-<random>.tmp` of mode 0600 in the same folder and a rename. On failure the
// temporary goes and the previous file stays.
Status saveJobsFile(std::string_view root, const JobsFile& file);

// The position of the job with exactly the trimmed id, or -1.
int64_t findJobByID(const JobsFile& file, std::string_view id);
// The first active job of the plugin whose idempotency key equals the trimmed key; an
// empty key finds nothing. Only the submitting plugin's jobs are looked at, so one
// plugin's key never hands back another plugin's job.
const PluginJob* findJobByIdempotencyKey(const JobsFile& file, std::string_view key, std::string_view plugin_id);
// Newest updated_at first; equal times keep their order.
void sortJobsByUpdated(std::vector<PluginJob>& jobs);

// The finished jobs the file keeps; with the 32 active ones at most, it stays small
// however many jobs a project runs.
inline constexpr size_t kMaxFinishedJobs = 32;
// Drops the finished jobs beyond the newest kMaxFinishedJobs of them (by updated_at),
// oldest first; active jobs always stay, and the others keep their order. Every save
// of an edit does it. A dropped completed job is still covered by its artifacts'
// fingerprints, and its status answers "job not found".
void dropOldFinishedJobs(JobsFile& file);

// Replaces the host's copy by what the file holds now. On error the copy stays.
Status reloadJobsLocked(JobsStore store);
// Removes the temporaries of saves that a killed process left in the jobs folder, when
// no save holds the jobs lock; reloadJobsLocked calls it first.
void sweepJobsTemporaries(std::string_view root);
// The host's copy (loaded on first use), never null after a successful call.
const JobsFile& jobsCopyLocked(JobsStore store);

// One change: under the file lock, reads the file afresh, hands it to edit and, when
// edit returns true, saves it and then empties the unit journal the read took in. The host's copy becomes what edit left (also when the
// save failed, until the next read); edit's own error ends the change unsaved and must
// come before edit changes anything.
Status editJobsLocked(JobsStore store, const std::function<Result<bool>(JobsFile&)>& edit);

// updateJobAt by id: applies change to the job, sets its updated_at to now and saves;
// an unknown id is "plugin.not_found" "job not found" and writes nothing.
Status updateJobLocked(JobsStore store, std::string_view id, base::Time now,
                       const std::function<void(PluginJob&)>& change);

}  // namespace zar::plugins::jobs
