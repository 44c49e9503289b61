// The public job operations of the plugin host: submitting, listing, reading and
// cancelling jobs, and cancelling every job of a plugin that is disabled. Every
// operation reads the jobs file afresh and hands out copies. A null host answers
// "plugin.not_found" "plugins not loaded". The caller must not hold the host lock: the
// operations take it, and announce and kick only after releasing it.
#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugins/jobs/job_commit.h"
#include "plugins/jobs/records.h"

namespace zar::plugins {
class JobsHost;
}

namespace zar::plugins::jobs {

// The client whose request ran the guest that asks for a job, where that client is
// known (the HTTP roads): a job that writes into the project then also needs a
// writable server and the client's `write` capability, as the jobs route itself asks.
// Without one (the command line, event handlers, services) only the grant counts.
struct JobRequestCaller {
  bool ReadOnlyServer = false;
  bool MayWrite = false;
};
base::Context WithJobRequestCaller(const base::Context& ctx, JobRequestCaller caller);
// The context with no client: what a handler the system itself calls asks for is
// not judged by whoever started the work that made the event.
base::Context WithoutJobRequestCaller(const base::Context& ctx);

// Checks and records a new job and hands it to the runner; answers the active job of
// the same plugin and idempotency key, or an earlier completed job of the same
// fingerprint, instead of a new one. A refusal is a PackageIssue and changes nothing.
Result<PluginJob> PluginJobSubmit(JobsHost* host, const base::Context& ctx, PluginJobSubmitRequest req);
// A list answers this many jobs at most.
inline constexpr size_t kMaxListedJobs = 32;
// Every job, or those of the trimmed plugin id when it is not empty; newest first, at
// most kMaxListedJobs.
Result<std::vector<PluginJob>> PluginJobList(JobsHost* host, const base::Context& ctx, std::string_view plugin_id);
// One job by its trimmed id.
Result<PluginJob> PluginJobStatus(JobsHost* host, const base::Context& ctx, std::string_view job_id);
// Cancels an active job, announces it and stops its run; a terminal job comes back
// unchanged. A failed save is returned and announces nothing.
Result<PluginJob> PluginJobCancel(JobsHost* host, const base::Context& ctx, std::string_view job_id);
// Cancels every active job of the plugin in one save, then announces each. A null
// host does nothing; a read or save error is returned and announces nothing.
Status CancelPluginJobsForPlugin(JobsHost* host, std::string_view plugin_id);

// The first "completed" job of the plugin and kind in the host's copy whose commit
// request has the fingerprint's key; an empty key finds nothing. Expects mu held.
const PluginJob* findCompletedJobByFingerprint(JobsHost& host, std::string_view kind, std::string_view plugin_id,
                                               const JobFingerprint& fp);

}  // namespace zar::plugins::jobs
