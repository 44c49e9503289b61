// The file watcher as work of a running server (the workspace serve run and the live
// site server): it keeps the index current for as long as the run serves, on a thread
// of the run, and reports a watch that cannot begin as "watch: <error>" with an
// `error` event "watch". The watch room outlives the run.
#pragma once

#include <memory>

#include "app/serve_task.h"

namespace zar::app {

class FileWatch;

class WatchTask final : public ServeTask {
 public:
  explicit WatchTask(FileWatch& watch) : watch_(watch) {}
  void Start(ServeRun& run) override;

 private:
  FileWatch& watch_;
};

}  // namespace zar::app
