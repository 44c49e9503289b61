#include "app/watch/watch_task.h"

#include "app/watch/watch.h"

namespace zar::app {

void WatchTask::Start(ServeRun& run) {
  run.spawn([&watch = watch_, &run] {
    // A run stopped before its watch began has nothing to report: the watch gave up
    // because it was asked to.
    if (Status st = watch.StartWatch(run.ctx()); !st && !run.ctx().Done()) {
      run.reportError("watch", "watch", st.error());
    }
  });
}

}  // namespace zar::app
