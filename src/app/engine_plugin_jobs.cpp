// The engine's plugin job and capability operations (app/plugins/jobs.h), beside the
// engine because they start from it: its plugin facade and whether it is closing.
#include "app/plugins/jobs.h"

#include "app/engine.h"
#include "app/errors.h"
#include "app/plugins/project_plugins.h"
#include "plugins/host/host.h"
#include "plugins/jobs/runner.h"
#include "plugins/jobs/submit.h"

namespace zar::app {

namespace pl = plugins;

namespace {

pl::Host* jobsHostOf(Engine& eng) { return eng.Plugins().host().get(); }

std::unexpected<Error> jobsNotLoaded() { return Fail(pl::PluginsNotLoaded()); }

}  // namespace

void StartJobRunner(Engine& eng, const base::Context& ctx) {
  pl::Host* host = jobsHostOf(eng);
  if (!host || eng.isClosing()) return;
  pl::jobs::StartJobRunner(host, base::WithoutCancel(ctx));
}

void StopJobRunner(Engine& eng) {
  if (pl::Host* host = jobsHostOf(eng)) pl::jobs::StopJobRunner(host);
}

void WaitJobsIdle(Engine& eng, std::chrono::milliseconds timeout) {
  if (pl::Host* host = jobsHostOf(eng)) pl::jobs::WaitJobsIdle(host, timeout);
}

Result<pl::PluginJob> PluginJobSubmit(Engine& eng, const base::Context& ctx, pl::PluginJobSubmitRequest req) {
  pl::Host* host = jobsHostOf(eng);
  if (!host) return jobsNotLoaded();
  if (eng.isClosing()) return Fail(ErrClosing);
  return pl::jobs::PluginJobSubmit(host, ctx, std::move(req));
}

Result<std::vector<pl::PluginJob>> PluginJobList(Engine& eng, const base::Context& ctx, std::string_view plugin_id) {
  pl::Host* host = jobsHostOf(eng);
  if (!host) return jobsNotLoaded();
  return pl::jobs::PluginJobList(host, ctx, plugin_id);
}

Result<pl::PluginJob> PluginJobStatus(Engine& eng, const base::Context& ctx, std::string_view job_id) {
  pl::Host* host = jobsHostOf(eng);
  if (!host) return jobsNotLoaded();
  return pl::jobs::PluginJobStatus(host, ctx, job_id);
}

Result<pl::PluginJob> PluginJobCancel(Engine& eng, const base::Context& ctx, std::string_view job_id) {
  pl::Host* host = jobsHostOf(eng);
  if (!host) return jobsNotLoaded();
  return pl::jobs::PluginJobCancel(host, ctx, job_id);
}

Result<pl::JobWatchResult> PluginJobWatch(Engine& eng, const base::Context& ctx, std::string_view job_id,
                                          int64_t after) {
  pl::Host* host = jobsHostOf(eng);
  if (!host) return jobsNotLoaded();
  return pl::jobs::PluginJobWatch(host, ctx, job_id, after);
}

Result<pl::contrib::CapabilityLookupView> PluginCapabilityLookup(Engine& eng, const base::Context& ctx,
                                                                 std::string_view slot, std::string_view path) {
  pl::Host* host = jobsHostOf(eng);
  if (!host) return jobsNotLoaded();
  return pl::contrib::PluginCapabilityLookup(host, ctx, slot, path);
}

Result<pl::contrib::CapabilityLookupView> PluginCapabilitySelect(Engine& eng, std::string_view slot,
                                                                 std::string_view accept_key,
                                                                 std::string_view plugin_id) {
  pl::Host* host = jobsHostOf(eng);
  if (!host) return jobsNotLoaded();
  return pl::contrib::PluginCapabilitySelect(host, slot, accept_key, plugin_id);
}

// The runner's threads are made here, after the run's signal watcher, so a SIGTERM never
// reaches one of them first.
void PluginJobRunnerTask::Start(ServeRun& run) { StartJobRunner(eng_, run.ctx()); }

// The runner keeps its own deadline rather than the run's shared one: a unit still
// working when the deadline ends goes back to "queued" either way.
void PluginJobRunnerTask::Stop(const base::Context&) { StopJobRunner(eng_); }

}  // namespace zar::app
