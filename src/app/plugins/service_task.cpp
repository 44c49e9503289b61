// The plugin service scheduler of the serve run (service_task.h).
#include "app/plugins/service_task.h"

#include "app/plugins/project_plugins.h"
#include "plugins/host/host.h"
#include "plugins/services/scheduler.h"

namespace zar::app {

void PluginServiceTask::Start(ServeRun& run) {
  if (const auto& host = plugins_.host()) plugins::services::StartServiceScheduler(host.get(), run.ctx());
}

void PluginServiceTask::Stop(const base::Context& deadline) {
  if (const auto& host = plugins_.host()) plugins::services::StopServiceScheduler(host.get(), deadline);
}

}  // namespace zar::app
