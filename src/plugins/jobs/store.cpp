#include "plugins/jobs/store.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "base/fd.h"
#include "base/filelock.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/unicode.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/jobs_host.h"

namespace zar::plugins::jobs {
namespace {

// The file is bounded by the job limits it cannot exceed in practice; the bound only
// keeps a damaged or hostile file from exhausting memory.
constexpr size_t kMaxJobsFileBytes = size_t{1} << 30;

std::string pluginsDir(std::string_view root) { return base::Join(base::Join(std::string(root), ".zevarizov"), "plugins"); }

JobsFileStamp stampFiles(std::string_view root) {
  JobsFileStamp st;
  st.Valid = true;
  if (Result<base::FileInfo> info = base::Stat(JobsPath(root)); info) {
    st.FileMtimeNs = info->mtime_ns;
    st.FileSize = info->size;
    st.FileIno = info->ino;
  }
  if (Result<base::FileInfo> info = base::Stat(JobsJournalPath(root)); info) st.JournalSize = info->size;
  return st;
}

void applyJournal(JobsFile& file, std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // A line without its line feed is an append that never finished.
    if (nl == std::string_view::npos) break;
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.empty()) continue;
    JobUnitRecord rec;
    if (json::Decode(line, rec)) applyJobUnitRecord(file, rec);
  }
}

Status writeAll(int fd, std::string_view text, const std::string& path) {
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(base::OsErr("write", path, n < 0 ? errno : EIO));
    off += static_cast<size_t>(n);
  }
  return {};
}

void fsyncDir(const std::string& dir) {
  base::Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd) ::fsync(dir_fd.Get());
}

}  // namespace

JobsStore jobsStoreOf(JobsHost& host) { return {host.ProjectRoot(), host.Jobs().file}; }

std::string JobsPath(std::string_view root) { return base::Join(pluginsDir(root), "jobs.json"); }

std::string JobsLockPath(std::string_view root) { return base::Join(pluginsDir(root), "jobs.lock"); }

std::string JobsJournalPath(std::string_view root) { return base::Join(pluginsDir(root), "jobs-units.journal"); }

Result<JobsFile> loadJobsFile(std::string_view root) {
  const std::string path = JobsPath(root);
  const JobsFileStamp before = stampFiles(root);
  // The journal before the file: a save that takes the journal in between the two
  // reads has it in the file, and applying it again changes nothing.
  Result<std::string> journal = base::ReadFileLimited(JobsJournalPath(root), kMaxJobsFileBytes);
  JobsFile file;
  Result<std::string> text = base::ReadFileLimited(path, kMaxJobsFileBytes);
  if (!text) {
    if (base::Exists(path)) return Fail(text.error());
    file.Schema = std::string(kJobsSchema);
  } else {
    ZAR_CHECK(json::Decode(*text, file));
    if (file.Schema.empty()) file.Schema = std::string(kJobsSchema);
    for (PluginJob& job : file.Jobs) {
      if (job.Params.Empty()) continue;
      // The file is indented; the params are handed out as the compact text they were given in.
      if (Result<std::string> compact = json::Compact(job.Params.Text()); compact) job.Params = json::Raw(*compact);
    }
  }
  if (journal) applyJournal(file, *journal);
  // A read that another process's change overlapped is not trusted as the files' state.
  file.Stamp = before;
  file.Stamp.Valid = stampFiles(root) == before;
  return file;
}

const JobUnit* findJobUnit(const PluginJob& job, int64_t index) {
  // Units are stored in index order, so the unit is almost always at its own place; a
  // job of many units is not searched from the front for each of them.
  if (index >= 0 && index < static_cast<int64_t>(job.Units.size()) &&
      job.Units[static_cast<size_t>(index)].Index == index) {
    return &job.Units[static_cast<size_t>(index)];
  }
  for (const JobUnit& unit : job.Units) {
    if (unit.Index == index) return &unit;
  }
  return nullptr;
}

JobUnit* findJobUnit(PluginJob& job, int64_t index) {
  return const_cast<JobUnit*>(findJobUnit(std::as_const(job), index));
}

void applyJobUnitRecord(JobsFile& file, const JobUnitRecord& rec) {
  int64_t at = findJobByID(file, rec.Job);
  if (at < 0) return;
  PluginJob& job = file.Jobs[static_cast<size_t>(at)];
  if (jobTerminal(job.State)) return;
  job.Progress.Stage = "unit";
  job.Progress.UnitIndex = rec.Unit;
  job.Progress.Completed = std::max(job.Progress.Completed, rec.Completed);
  if (rec.UpdatedAt > job.UpdatedAt) job.UpdatedAt = rec.UpdatedAt;
  JobUnit* unit = findJobUnit(job, rec.Unit);
  if (!unit) return;
  unit->Status = rec.Status;
  unit->CommittedPaths = rec.CommittedPaths;
  unit->Error = rec.Error;
}

Result<bool> recordJobUnitLocked(JobsStore store, const JobUnitRecord& rec, bool durable) {
  return recordJobUnitsLocked(store, std::span<const JobUnitRecord>(&rec, 1), durable);
}

Result<bool> recordJobUnitsLocked(JobsStore store, std::span<const JobUnitRecord> recs, bool durable) {
  if (recs.empty()) return true;
  const JobUnitRecord& rec = recs.front();
  const std::string dir = pluginsDir(store.root);
  ZAR_CHECK(base::MkdirAll(dir, 0755));
  base::FileLock lock = ZAR_TRY(base::FileLock::Acquire(JobsLockPath(store.root)));
  const JobsFileStamp now = stampFiles(store.root);
  if (!store.copy || !store.copy->Stamp.Valid || store.copy->Stamp != now) {
    JobsFile fresh = ZAR_TRY(loadJobsFile(store.root));
    store.copy = std::make_shared<JobsFile>(std::move(fresh));
  }
  JobsFile& file = *store.copy;
  int64_t at = findJobByID(file, rec.Job);
  if (at < 0 || jobTerminal(file.Jobs[static_cast<size_t>(at)].State)) return false;
  // The leading line feed ends a torn line that a killed append left, so each record
  // is read on a line of its own. One append for all of them.
  std::string line;
  for (const JobUnitRecord& r : recs) line += "\n" + ZAR_TRY(json::Encode(r)) + "\n";
  const std::string path = JobsJournalPath(store.root);
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return Fail(base::OsErr("open", path, errno));
  file.Stamp.Valid = false;
  ZAR_CHECK(writeAll(fd.Get(), line, path));
  // A unit counts as done only once its record is on disk; the fsync takes the
  // records written before it along.
  if (durable) {
    if (::fsync(fd.Get()) != 0) return Fail(base::OsErr("fsync", path, errno));
    if (now.JournalSize < 0) fsyncDir(dir);
  }
  for (const JobUnitRecord& r : recs) applyJobUnitRecord(file, r);
  file.Stamp = now;
  file.Stamp.JournalSize = (now.JournalSize < 0 ? 0 : now.JournalSize) + static_cast<int64_t>(line.size());
  return true;
}

Status saveJobsFile(std::string_view root, const JobsFile& file) {
  JobsFile out = file;
  if (out.Schema.empty()) out.Schema = std::string(kJobsSchema);
  const std::string text = ZAR_TRY(json::EncodeIndentedLine(out));
  const std::string dir = pluginsDir(root);
  ZAR_CHECK(base::MkdirAll(dir, 0755));
  // Owner only from the first byte on: the jobs name the project's files and sources.
  base::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return Fail(base::OsErr("open", dir, errno));
  return base::WriteFileAtomicAt(folder.Get(), base::Base(JobsPath(root)), text, 0600, ".jobs-");
}

int64_t findJobByID(const JobsFile& file, std::string_view id) {
  std::string_view want = base::TrimUnicodeSpace(id);
  if (want.empty()) return -1;
  for (size_t i = 0; i < file.Jobs.size(); ++i) {
    if (file.Jobs[i].ID == want) return static_cast<int64_t>(i);
  }
  return -1;
}

const PluginJob* findJobByIdempotencyKey(const JobsFile& file, std::string_view key, std::string_view plugin_id) {
  std::string_view want = base::TrimUnicodeSpace(key);
  if (want.empty()) return nullptr;
  for (const PluginJob& job : file.Jobs) {
    if (job.PluginID == plugin_id && job.IdempotencyKey == want && !jobTerminal(job.State)) return &job;
  }
  return nullptr;
}

void sortJobsByUpdated(std::vector<PluginJob>& jobs) {
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const PluginJob& a, const PluginJob& b) { return a.UpdatedAt > b.UpdatedAt; });
}

void sweepJobsTemporaries(std::string_view root) {
  // Every save writes its temporary under the lock, so with the lock held a temporary
  // is one a process that was killed mid-save left behind; a busy lock means a save
  // may be writing one now, and the next load sweeps.
  const std::string dir = pluginsDir(root);
  auto names = base::ReadDirNames(dir);
  if (!names) return;
  bool any = false;
  for (const std::string& n : *names) any = any || (n.starts_with(".jobs-") && n.ends_with(".tmp"));
  if (!any) return;
  auto lock = base::FileLock::TryAcquire(JobsLockPath(root));
  if (!lock || !*lock) return;
  for (const std::string& n : *names) {
    if (n.starts_with(".jobs-") && n.ends_with(".tmp")) ::unlink(base::Join(dir, n).c_str());
  }
}

void dropOldFinishedJobs(JobsFile& file) {
  std::vector<size_t> finished;
  for (size_t i = 0; i < file.Jobs.size(); ++i) {
    if (jobTerminal(file.Jobs[i].State)) finished.push_back(i);
  }
  if (finished.size() <= kMaxFinishedJobs) return;
  // Newest finished first; of equal times the later in the file.
  std::stable_sort(finished.begin(), finished.end(), [&](size_t a, size_t b) {
    if (file.Jobs[a].UpdatedAt != file.Jobs[b].UpdatedAt) return file.Jobs[a].UpdatedAt > file.Jobs[b].UpdatedAt;
    return a > b;
  });
  std::vector<bool> dropped(file.Jobs.size(), false);
  for (size_t k = kMaxFinishedJobs; k < finished.size(); ++k) dropped[finished[k]] = true;
  std::vector<PluginJob> kept;
  kept.reserve(file.Jobs.size() - (finished.size() - kMaxFinishedJobs));
  for (size_t i = 0; i < file.Jobs.size(); ++i) {
    if (!dropped[i]) kept.push_back(std::move(file.Jobs[i]));
  }
  file.Jobs = std::move(kept);
}

Status reloadJobsLocked(JobsStore store) {
  sweepJobsTemporaries(store.root);
  JobsFile file = ZAR_TRY(loadJobsFile(store.root));
  store.copy = std::make_shared<JobsFile>(std::move(file));
  return {};
}

const JobsFile& jobsCopyLocked(JobsStore store) {
  if (!store.copy) {
    store.copy = std::make_shared<JobsFile>();
    store.copy->Schema = std::string(kJobsSchema);
  }
  return *store.copy;
}

Status editJobsLocked(JobsStore store, const std::function<Result<bool>(JobsFile&)>& edit) {
  ZAR_CHECK(base::MkdirAll(pluginsDir(store.root), 0755));
  // Held from the read to the rename: another process's change made meanwhile is in
  // the read, and none can land between the read and our write.
  base::FileLock lock = ZAR_TRY(base::FileLock::Acquire(JobsLockPath(store.root)));
  JobsFile file = ZAR_TRY(loadJobsFile(store.root));
  // An edit refuses before it changes anything; a change whose save fails stays in the
  // copy until the next read of the file, as the file itself never had it.
  Result<bool> changed = edit(file);
  if (changed && *changed) dropOldFinishedJobs(file);
  Status saved = changed && *changed ? saveJobsFile(store.root, file) : Status{};
  if (changed && *changed) {
    file.Stamp.Valid = false;
    if (saved) {
      // The saved file holds every unit the journal had; a kill before the journal is
      // emptied only leaves records that are applied again to no effect.
      if (file.Stamp.JournalSize > 0) {
        const std::string journal = JobsJournalPath(store.root);
        base::Fd fd(::open(journal.c_str(), O_WRONLY | O_CLOEXEC));
        if (fd && ::ftruncate(fd.Get(), 0) == 0) ::fsync(fd.Get());
      }
      file.Stamp = stampFiles(store.root);
    }
  }
  store.copy = std::make_shared<JobsFile>(std::move(file));
  if (!changed) return Fail(changed.error());
  return saved;
}

Status updateJobLocked(JobsStore store, std::string_view id, base::Time now,
                       const std::function<void(PluginJob&)>& change) {
  return editJobsLocked(store, [&](JobsFile& file) -> Result<bool> {
    int64_t at = findJobByID(file, id);
    if (at < 0) return plugincontract::FailIssue("plugin.not_found", "job not found");
    change(file.Jobs[static_cast<size_t>(at)]);
    file.Jobs[static_cast<size_t>(at)].UpdatedAt = now;
    return true;
  });
}

}  // namespace zar::plugins::jobs
