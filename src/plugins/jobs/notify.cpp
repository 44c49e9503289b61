#include "plugins/jobs/notify.h"

#include <mutex>
#include <optional>

#include "base/unicode.h"
#include "plugins/host/jobs_host.h"
#include "plugins/jobs/events.h"
#include "plugins/jobs/store.h"

namespace zar::plugins::jobs {
namespace {

constexpr size_t kMaxEventErrorBytes = 4096;

std::string_view eventClassOf(std::string_view state) {
  if (state == "completed" || state == "complete_with_errors") return "plugin.job.completed";
  if (state == "failed") return "plugin.job.failed";
  if (state == "cancelled") return "plugin.job.cancelled";
  return {};
}

}  // namespace

void notifyJobTerminal(JobsHost& host, jobRunner& runner, std::string_view job_id, std::string_view plugin_id,
                       std::string_view content_digest, std::string_view state, const JobProgress& progress) {
  publishJobTerminal(host, runner, job_id, plugin_id, content_digest, state, progress.Stage, progress.Completed,
                     progress.Total);
  // The end of a job an event handler asked for is told in that event's chain; any
  // other job's end is a root of its own. Either way the job carries no chain after it.
  std::optional<EventChain> chain = jobEventChain(host.Events(), job_id);
  {
    ChainedEventScope scope(chain ? &*chain : nullptr);
    dispatchJobTerminalProjectEvent(host, job_id);
  }
  forgetJobEventChain(host.Events(), job_id);
}

void dispatchJobTerminalProjectEvent(JobsHost& host, std::string_view job_id) {
  std::optional<PluginJob> job;
  {
    base::MutexLock lock(host.Mutex());
    const JobsFile& file = jobsCopyLocked(jobsStoreOf(host));
    int64_t at = findJobByID(file, job_id);
    if (at >= 0) job = file.Jobs[static_cast<size_t>(at)];
  }
  if (!job) return;
  std::string_view cls = eventClassOf(job->State);
  if (cls.empty()) return;
  AnyMap payload;
  payload.emplace("job_id", json::Value(job->ID));
  payload.emplace("plugin_id", json::Value(job->PluginID));
  payload.emplace("content_digest", json::Value(job->ContentDigest));
  payload.emplace("kind", json::Value(job->Kind));
  payload.emplace("state", json::Value(job->State));
  payload.emplace("source_sha256", json::Value(job->SourceSHA256));
  if (!job->SourcePath.empty()) payload.emplace("source_path", json::Value(job->SourcePath));
  if (!job->Error.empty()) {
    std::string_view err = base::TrimUnicodeSpace(job->Error);
    payload.emplace("error", json::Value(std::string(err.substr(0, kMaxEventErrorBytes))));
  }
  // A class other than "file.indexed" is dispatched at once by the event seam, on this
  // thread; the job's end is not undone by anyone cancelling, so neither is its event.
  host.EnqueueProjectEvent(base::Context::Background(), NewRootProjectEvent(cls, std::move(payload)));
}

}  // namespace zar::plugins::jobs
