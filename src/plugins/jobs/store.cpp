#include "plugins/jobs/store.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/fd.h"
#include "base/filelock.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/unicode.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/host.h"

namespace zar::plugins::jobs {
namespace {

// The file is bounded by the job limits it cannot exceed in practice; the bound only
// keeps a damaged or hostile file from exhausting memory.
constexpr size_t kMaxJobsFileBytes = size_t{1} << 30;

std::string pluginsDir(std::string_view root) { return base::Join(base::Join(std::string(root), ".zevarizov"), "plugins"); }

}  // namespace

std::string JobsPath(std::string_view root) { return base::Join(pluginsDir(root), "jobs.json"); }

std::string JobsLockPath(std::string_view root) { return base::Join(pluginsDir(root), "jobs.lock"); }

Result<JobsFile> loadJobsFile(std::string_view root) {
  const std::string path = JobsPath(root);
  JobsFile file;
  Result<std::string> text = base::ReadFileLimited(path, kMaxJobsFileBytes);
  if (!text) {
    if (!base::Exists(path)) {
      file.Schema = std::string(kJobsSchema);
      return file;
    }
    return Fail(text.error());
  }
  ZAR_CHECK(json::Decode(*text, file));
  if (file.Schema.empty()) file.Schema = std::string(kJobsSchema);
  for (PluginJob& job : file.Jobs) {
    if (job.Params.Empty()) continue;
    // The file is indented; the params are handed out as the compact text they were given in.
    if (Result<std::string> compact = json::Compact(job.Params.Text()); compact) job.Params = json::Raw(*compact);
  }
  return file;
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

Status reloadJobsLocked(Host& host) {
  sweepJobsTemporaries(host.ProjectRoot());
  JobsFile file = ZAR_TRY(loadJobsFile(host.ProjectRoot()));
  host.Jobs().file = std::make_shared<JobsFile>(std::move(file));
  return {};
}

const JobsFile& jobsCopyLocked(Host& host) {
  if (!host.Jobs().file) {
    host.Jobs().file = std::make_shared<JobsFile>();
    host.Jobs().file->Schema = std::string(kJobsSchema);
  }
  return *host.Jobs().file;
}

Status editJobsLocked(Host& host, const std::function<Result<bool>(JobsFile&)>& edit) {
  ZAR_CHECK(base::MkdirAll(pluginsDir(host.ProjectRoot()), 0755));
  // Held from the read to the rename: another process's change made meanwhile is in
  // the read, and none can land between the read and our write.
  base::FileLock lock = ZAR_TRY(base::FileLock::Acquire(JobsLockPath(host.ProjectRoot())));
  JobsFile file = ZAR_TRY(loadJobsFile(host.ProjectRoot()));
  // An edit refuses before it changes anything; a change whose save fails stays in the
  // copy until the next read of the file, as the file itself never had it.
  Result<bool> changed = edit(file);
  if (changed && *changed) dropOldFinishedJobs(file);
  Status saved = changed && *changed ? saveJobsFile(host.ProjectRoot(), file) : Status{};
  host.Jobs().file = std::make_shared<JobsFile>(std::move(file));
  if (!changed) return Fail(changed.error());
  return saved;
}

Status updateJobLocked(Host& host, std::string_view id, base::Time now,
                       const std::function<void(PluginJob&)>& change) {
  return editJobsLocked(host, [&](JobsFile& file) -> Result<bool> {
    int64_t at = findJobByID(file, id);
    if (at < 0) return plugincontract::FailIssue("plugin.not_found", "job not found");
    change(file.Jobs[static_cast<size_t>(at)]);
    file.Jobs[static_cast<size_t>(at)].UpdatedAt = now;
    return true;
  });
}

}  // namespace zar::plugins::jobs
