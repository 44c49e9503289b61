#include "app/watch/watch_task.h"

#include "app/watch/watch.h"

namespace zar::app {

void WatchTask::Start(ServeRun& run) {
  run.spawn([&watch = watch_, &run] {
    if (Status st = watch.StartWatch(run.ctx()); !st) run.reportError("watch", "watch", st.error());
  });
}

}  // namespace zar::app
