#include "plugins/jobs/events.h"

#include <algorithm>

#include "base/unicode.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/jobs_host.h"
#include "plugins/jobs/runner.h"
#include "plugins/jobs/store.h"

namespace zar::plugins::jobs {
namespace {

constexpr auto kProgressSpacing = std::chrono::milliseconds(50);

void appendLocked(jobEventBuffer& buf, JobEvent ev) {
  ev.Seq = buf.nextSeq++;
  if (buf.events.size() >= kMaxJobEvents) buf.events.pop_front();
  buf.events.push_back(std::move(ev));
}

bool granted(const runtime::GrantReader& grants, std::string_view plugin_id, std::string_view digest,
             std::string_view grant) {
  return grants.lookupGrant(plugin_id, digest, grant).Found;
}

}  // namespace

void publishJobProgress(const runtime::GrantReader& grants, jobRunner& runner, std::string_view job_id,
                        std::string_view plugin_id, std::string_view content_digest, std::string_view stage,
                        int64_t unit_index, int64_t completed, int64_t total) {
  if (!granted(grants, plugin_id, content_digest, "plugin.progress")) return;
  const base::Time now = runner.now();
  std::lock_guard lock(runner.events->mu);
  jobEventBuffer& buf = runner.events->jobs[std::string(job_id)];
  if (!buf.lastProgressAt.IsZero() && now.Sub(buf.lastProgressAt) < kProgressSpacing) return;
  buf.lastProgressAt = now;
  JobEvent ev;
  ev.At = now;
  ev.Kind = "progress";
  ev.Stage = std::string(stage);
  ev.UnitIndex = unit_index;
  ev.Completed = completed;
  ev.Total = total;
  appendLocked(buf, std::move(ev));
}

void publishJobLog(const runtime::GrantReader& grants, jobRunner& runner, std::string_view job_id,
                   std::string_view plugin_id, std::string_view content_digest, std::string_view level,
                   std::string_view message) {
  if (!granted(grants, plugin_id, content_digest, "plugin.log")) return;
  std::string_view text = base::TrimUnicodeSpace(message);
  if (text.empty()) return;
  std::string_view lvl = base::TrimUnicodeSpace(level);
  const base::Time now = runner.now();
  std::lock_guard lock(runner.events->mu);
  jobEventBuffer& buf = runner.events->jobs[std::string(job_id)];
  if (buf.logCount >= kMaxJobLogEvents) return;
  ++buf.logCount;
  JobEvent ev;
  ev.At = now;
  ev.Kind = "log";
  ev.Level = lvl.empty() ? std::string("info") : std::string(lvl);
  ev.Message = std::string(text.substr(0, kMaxJobLogBytes));
  appendLocked(buf, std::move(ev));
}

void publishJobTerminal(const runtime::GrantReader& grants, jobRunner& runner, std::string_view job_id,
                        std::string_view plugin_id, std::string_view content_digest, std::string_view state,
                        std::string_view stage, int64_t completed, int64_t total) {
  const bool progress = granted(grants, plugin_id, content_digest, "plugin.progress");
  const bool log = granted(grants, plugin_id, content_digest, "plugin.log");
  if (!progress && !log) return;
  const base::Time now = runner.now();
  std::lock_guard lock(runner.events->mu);
  jobEventBuffer& buf = runner.events->jobs[std::string(job_id)];
  if (progress) {
    JobEvent ev;
    ev.At = now;
    ev.Kind = "terminal";
    ev.Stage = std::string(stage);
    ev.Completed = completed;
    ev.Total = total;
    ev.State = std::string(state);
    appendLocked(buf, std::move(ev));
  }
  if (log && buf.logCount < kMaxJobLogEvents) {
    ++buf.logCount;
    JobEvent ev;
    ev.At = now;
    ev.Kind = "log";
    ev.Level = "info";
    ev.Message = "job " + std::string(state);
    appendLocked(buf, std::move(ev));
  }
}

Result<JobWatchResult> PluginJobWatch(JobsHost* host, const base::Context&, std::string_view job_id, int64_t after) {
  if (!host) return Fail(PluginsNotLoaded());
  std::string_view id = base::TrimUnicodeSpace(job_id);
  if (id.empty()) return plugincontract::FailIssue("plugin.invalid_input", "job_id is required");
  jobRunner* runner = ensureJobRunner(host);
  JobWatchResult out;
  {
    base::MutexLock lock(host->Mutex());
    ZAR_CHECK(reloadJobsLocked(jobsStoreOf(*host)));
    const JobsFile& file = jobsCopyLocked(jobsStoreOf(*host));
    int64_t at = findJobByID(file, id);
    if (at < 0) return plugincontract::FailIssue("plugin.not_found", "job not found");
    out.Job = file.Jobs[static_cast<size_t>(at)];
  }
  const int64_t cursor = std::max<int64_t>(after, 0);
  out.After = cursor;
  {
    std::lock_guard lock(runner->events->mu);
    auto it = runner->events->jobs.find(std::string(id));
    if (it != runner->events->jobs.end()) {
      for (const JobEvent& ev : it->second.events) {
        if (ev.Seq < cursor) continue;
        out.Events.push_back(ev);
        out.After = std::max(out.After, ev.Seq + 1);
      }
    }
  }
  out.Done = jobTerminal(out.Job.State);
  return out;
}

}  // namespace zar::plugins::jobs
