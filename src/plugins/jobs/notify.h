// The end of a job, told to its watchers and then, as a project event of class
// "plugin.job.completed", "plugin.job.failed" or "plugin.job.cancelled", to the
// subscribed plugins on the caller's own thread (through the host's project-event
// seam). The caller must not hold the host lock.
#pragma once

#include <string_view>

#include "plugins/jobs/records.h"

namespace zar::plugins {
class JobsHost;
class jobRunner;
}  // namespace zar::plugins

namespace zar::plugins::jobs {

// The terminal job event for watchers (state and progress serve them only), then the
// project event made from the job as the host's copy holds it.
void notifyJobTerminal(JobsHost& host, jobRunner& runner, std::string_view job_id, std::string_view plugin_id,
                       std::string_view content_digest, std::string_view state, const JobProgress& progress);
// The project event of a terminal job of the host's copy; nothing for a job not there
// or not terminal.
void dispatchJobTerminalProjectEvent(JobsHost& host, std::string_view job_id);

}  // namespace zar::plugins::jobs
