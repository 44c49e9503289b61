// The vector room's work around the engine's life: the close stops and waits for the
// build task, and a running server resumes the builds an earlier process left
// incomplete.
#pragma once

#include "app/engine_part.h"
#include "app/serve_task.h"

namespace zar::app {

class ProjectVectors;

// At close the build or resume task is cancelled and waited for ("vector build"); a
// build cut short keeps its marker, so the next server start resumes it.
class VectorWork final : public BackgroundTask {
 public:
  explicit VectorWork(ProjectVectors& vectors) : vectors_(vectors) {}
  bool LeftForRecovery() override { return false; }
  void RequestStop() override;
  Status Stop(CloseDeadline& deadline, const CloseWait& wait) override;

 private:
  ProjectVectors& vectors_;
};

// Once the server serves, after its other services: resumes the incomplete builds in a
// task bound to the run and says so ("Resuming vector index build."), then looks for the
// pending marker a scan of another process leaves (followPendingMarker) while it runs.
class VectorResumeTask final : public ServeTask {
 public:
  explicit VectorResumeTask(ProjectVectors& vectors) : vectors_(vectors) {}
  void Start(ServeRun& run) override;

 private:
  ProjectVectors& vectors_;
};

}  // namespace zar::app
