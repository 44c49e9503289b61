// Puts the jobs subsystem behind the host's lifecycle seams: the cancelling of a
// disabled or quarantined plugin's jobs, the runner's stop at the host's shutdown and
// the jobs that action and event handlers ask for in their answers.
// The hooks installed before (project events, ...) keep answering everything else, so
// this goes in after them: events::InstallProjectEvents replaces the hooks whole.
#pragma once

#include <memory>

namespace zar::plugins {
class JobsHost;
}

namespace zar::plugins::jobs {

void InstallPluginJobs(const std::shared_ptr<JobsHost>& host);

}  // namespace zar::plugins::jobs
