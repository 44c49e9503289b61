// One part of the engine: a step of the engine's Open and one of its Close. The engine
// opens its parts in a fixed order and closes them in the reverse order, within the one
// deadline of Close. Parts are owned by the engine and called from Open and Close only.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zar::app {

class OpenInputs;

// Runs step in a background task and waits for it or for the close deadline; on the
// deadline "<name> did not stop before stores close: <ctx error>", the task left running.
using CloseWait = std::function<Status(std::string_view name, std::function<void()> step)>;

// The one deadline of Close, shared by every wait. Its context is made on first use: a
// deadline context starts the process's timer thread, and a close that waits for
// nothing (a one-shot command's) should not. Used from the closing thread only.
class CloseDeadline {
 public:
  explicit CloseDeadline(base::Context::Clock::time_point at) : at_(at) {}
  ~CloseDeadline() {
    if (made_) made_->cancel();
  }
  CloseDeadline(const CloseDeadline&) = delete;
  CloseDeadline& operator=(const CloseDeadline&) = delete;
  // The context that ends at the deadline.
  const base::Context& ctx() {
    if (!made_) made_ = base::WithDeadline(base::Context::Background(), at_);
    return made_->ctx;
  }

 private:
  const base::Context::Clock::time_point at_;
  std::optional<base::CancelableContext> made_;  // empty until the first wait asks
};

// Work of a room that runs in the background of an open engine. Open puts back what an
// earlier process left half done and then starts the work; Close stops it before the
// stores close. The engine keeps its tasks in one list in the order Close stops them
// (BackgroundWork, engine_parts.h); a subsystem with such work adds one task to it.
class BackgroundTask {
 public:
  virtual ~BackgroundTask() = default;
  // At Open: recovers interrupted work. A failure closes the engine and fails Open.
  virtual Status Recover() { return {}; }
  // Before Open: whether an earlier process may have left Recover something to settle,
  // which can mean indexing files again. False only when every place Recover looks is
  // missing or empty; a place that cannot be read counts as holding something. A task
  // that recovers nothing answers false.
  virtual bool LeftForRecovery() { return true; }
  // At Open, once every task has recovered: starts the task's own work, so that none of
  // it runs beside a recovery still putting files back.
  virtual void Start() {}
  // At Close, before any task is stopped: no new work starts and running work is
  // cancelled, so it winds down while the tasks before it are waited for.
  virtual void RequestStop() {}
  // At Close: stops the work and waits for it within the deadline, through wait under
  // the task's name ("<name> did not stop before stores close: <ctx error>"). A failure
  // ends Close with the stores open; a later Close runs every task's stop again.
  virtual Status Stop(CloseDeadline& /*deadline*/, const CloseWait& /*wait*/) { return {}; }
};

class EnginePart {
 public:
  virtual ~EnginePart() = default;
  // The part's step of Open.
  virtual Status Open() { return {}; }
  // The part's step of Close. A wait that reaches the deadline returns its error and
  // the parts after it stay open; a later Close runs them all again.
  virtual Status Close(CloseDeadline& /*deadline*/, const CloseWait& /*wait*/) { return {}; }
  // True for a part whose Open may already have started work: its failure closes the
  // engine before Open reports it.
  virtual bool CloseOnFailedOpen() const { return false; }
  // The files and folders whose state decides what the part's Open and Close do and
  // say, for the open stamp (openstamp/open_stamp.h) of an engine that leaves the part
  // out: a part that reads, writes and says nothing of its own lists none.
  virtual void ListOpenInputs(OpenInputs& /*inputs*/) const {}
  // Whether the part's Open wrote a line on standard error.
  virtual bool SaidAnything() const { return false; }
};

}  // namespace zar::app
