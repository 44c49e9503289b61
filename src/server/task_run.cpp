#include "server/task_run.h"

#include "app/engine.h"

namespace zar::server {

void TaskRun::reportError(std::string_view what, std::string_view event, const Error& err) {
  const std::string message = err.Message();
  say_(std::string(what) + ": " + message + "\n");
  eng_.LogEvent("error", event, {"err", message});
}

void TaskRun::start(const std::vector<std::shared_ptr<app::ServeTask>>& tasks, app::ServeStage stage) {
  for (const auto& task : tasks) {
    if (task->Stage() == stage) task->Start(*this);
  }
}

void TaskRun::stop(const std::vector<std::shared_ptr<app::ServeTask>>& tasks, const base::Context& deadline) {
  for (const auto& task : tasks) task->Stop(deadline);
}

}  // namespace zar::server
