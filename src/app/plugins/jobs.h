// The engine's plugin job and capability operations: each forwards to the same-named
// operation of the project's plugin host and returns its result unchanged. The HTTP job
// and capability routes and the `plugin job` and capability commands call these, never
// the host itself.
//
// Without a plugin host every operation that answers fails with "plugin.not_found"
// "plugins not loaded" and an empty result; the runner operations do nothing.
//
// The job runner belongs to the engine, not to whoever starts it first: StartJobRunner
// keeps the caller's values but none of its cancellation, so a runner a request started
// outlives that request. It stops on StopJobRunner (the serve run's stop) or when the
// engine closes, whose host shutdown stops it for good. Safe from any thread; no engine
// lock is held across a host call.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/serve_task.h"
#include "base/context.h"
#include "base/error.h"
#include "plugins/contrib/capabilities.h"
#include "plugins/jobs/events.h"
#include "plugins/jobs/records.h"

namespace zar::app {

class Engine;
class ProjectPlugins;

// Starts the job runner (resuming "queued" and "running" jobs) unless it is active;
// does nothing without a plugin host or once the engine has begun to close.
void StartJobRunner(Engine& eng, const base::Context& ctx);
// Stops the runner within its own 5 s deadline; "running" jobs go back to "queued" and
// resume at the next start.
void StopJobRunner(Engine& eng);
// Waits until no job run is alive or timeout has passed.
void WaitJobsIdle(Engine& eng, std::chrono::milliseconds timeout);

// Refused with "engine is closing" once the engine has begun to close.
Result<plugins::PluginJob> PluginJobSubmit(Engine& eng, const base::Context& ctx,
                                           plugins::PluginJobSubmitRequest req);
// Newest first; an empty plugin id lists the jobs of every plugin.
Result<std::vector<plugins::PluginJob>> PluginJobList(Engine& eng, const base::Context& ctx,
                                                      std::string_view plugin_id);
Result<plugins::PluginJob> PluginJobStatus(Engine& eng, const base::Context& ctx, std::string_view job_id);
// A job already in a terminal state comes back unchanged.
Result<plugins::PluginJob> PluginJobCancel(Engine& eng, const base::Context& ctx, std::string_view job_id);
// The job, its buffered events from sequence number after on, the next cursor and
// whether the job is terminal. Never waits.
Result<plugins::JobWatchResult> PluginJobWatch(Engine& eng, const base::Context& ctx, std::string_view job_id,
                                               int64_t after);

// Which offers occupy the slot for the project file at path.
Result<plugins::contrib::CapabilityLookupView> PluginCapabilityLookup(Engine& eng, const base::Context& ctx,
                                                                      std::string_view slot, std::string_view path);
// Stores plugin id as the operator's choice for (slot, accept key).
Result<plugins::contrib::CapabilityLookupView> PluginCapabilitySelect(Engine& eng, std::string_view slot,
                                                                      std::string_view accept_key,
                                                                      std::string_view plugin_id);

// The plugin job runner as work of the serve run: started once the server serves and
// stopped after the tasks before it in the run's list, within the runner's own 5 s.
class PluginJobRunnerTask final : public ServeTask {
 public:
  explicit PluginJobRunnerTask(Engine& eng) : eng_(eng) {}
  void Start(ServeRun& run) override;
  void Stop(const base::Context& deadline) override;

 private:
  Engine& eng_;
};

}  // namespace zar::app
