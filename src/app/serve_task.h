// Work that only a running server needs: a serve task is started by the serve run
// (server/serve.h) with the run's context and stopped within the run's stop deadline.
// The run keeps its tasks in one list (ServeOptions::Tasks) in the order it starts
// them; a subsystem with such work adds one task to it. The run calls a task from its
// own thread only.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zar::app {

// What the serve run gives the tasks it starts.
class ServeRun {
 public:
  virtual ~ServeRun() = default;
  // Ends when the run stops serving: a signal, the caller's context, a failed listener.
  virtual const base::Context& ctx() const = 0;
  // Writes text to the run's standard error in one piece, beside the run's other threads.
  virtual void say(std::string_view text) = 0;
  // "<what>: <error>\n" on the run's standard error, and an `error` event named event
  // with `err` in the project log.
  virtual void reportError(std::string_view what, std::string_view event, const Error& err) = 0;
  // Runs work on a thread of the run; before the run returns it ends ctx and joins the
  // thread, so work may use the run until it returns. From Start only.
  virtual void spawn(std::function<void()> work) = 0;
};

// Where in the serve run a task starts.
enum class ServeStage {
  kBeforeListening,  // with the server's own set-up, before the listener opens
  kServing,          // once the server serves, in the order of the list
};

class ServeTask {
 public:
  virtual ~ServeTask() = default;
  // The step of the run that starts the task.
  virtual ServeStage Stage() const { return ServeStage::kServing; }
  // Starts the task and returns; work that lasts goes to run.spawn and ends with run.ctx.
  virtual void Start(ServeRun& run) = 0;
  // Stops the task within deadline, once the run's context has ended; the run stops its
  // tasks in list order. A failure is the task's own to report: the run goes on.
  virtual void Stop(const base::Context& /*deadline*/) {}
};

}  // namespace zar::app
