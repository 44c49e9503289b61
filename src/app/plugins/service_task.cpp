// The plugin service scheduler of the serve run (service_task.h).
#include "app/plugins/service_task.h"

#include "app/plugins/project_plugins.h"
#include "plugins/host/host.h"
#include "plugins/services/scheduler.h"

namespace zar::app {

// The scheduler is made here, not when the engine opens: its timer thread must come
// after the run's signal watcher, or a SIGTERM could reach it first and end the process.
void PluginServiceTask::Start(ServeRun& run) {
  const auto& host = plugins_.host();
  if (!host) return;
  plugins::services::InstallServiceScheduler(host);
  plugins::services::StartServiceScheduler(host.get(), run.ctx());
}

void PluginServiceTask::Stop(const base::Context& deadline) {
  if (const auto& host = plugins_.host()) plugins::services::StopServiceScheduler(host.get(), deadline);
}

}  // namespace zar::app
