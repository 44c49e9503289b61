// The plugin service scheduler as work of the serve run: started once the server serves,
// under the run's context, and stopped within the run's stop deadline, which drains the
// shutdown calls of every tracked service ("serve.stop").
#pragma once

#include "app/serve_task.h"

namespace zar::app {

class ProjectPlugins;

class PluginServiceTask final : public ServeTask {
 public:
  explicit PluginServiceTask(ProjectPlugins& plugins) : plugins_(plugins) {}
  void Start(ServeRun& run) override;
  // Returns once every shutdown call has returned or failed, or the deadline ended.
  void Stop(const base::Context& deadline) override;

 private:
  ProjectPlugins& plugins_;
};

}  // namespace zar::app
