// The collection scheduler as work of the serve run: started once the server serves,
// stopped within the run's stop deadline, which cancels a scheduled run still going.
#pragma once

#include "app/serve_task.h"

namespace zar::app {

class ProjectZizozaz;

class ZizozazSchedulerTask final : public ServeTask {
 public:
  explicit ZizozazSchedulerTask(ProjectZizozaz& room) : room_(room) {}
  void Start(ServeRun& run) override;
  // A scheduler that outlasts the deadline is reported; Close waits for it again.
  void Stop(const base::Context& deadline) override;

 private:
  ProjectZizozaz& room_;
  ServeRun* run_ = nullptr;  // the run that started the task; it outlives Stop
};

}  // namespace zar::app
