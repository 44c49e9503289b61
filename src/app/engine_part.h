// One part of the engine: a step of the engine's Open and one of its Close. The engine
// opens its parts in a fixed order and closes them in the reverse order, within the one
// deadline of Close. Parts are owned by the engine and called from Open and Close only.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zar::app {

// Runs step in a background task and waits for it or for the close deadline; on the
// deadline "<name> did not stop before stores close: <ctx error>", the task left running.
using CloseWait = std::function<Status(std::string_view name, std::function<void()> step)>;

class EnginePart {
 public:
  virtual ~EnginePart() = default;
  // The part's step of Open.
  virtual Status Open() { return {}; }
  // The part's step of Close. A wait that reaches ctx's deadline returns its error and
  // the parts after it stay open; a later Close runs them all again.
  virtual Status Close(const base::Context& /*ctx*/, const CloseWait& /*wait*/) { return {}; }
  // True for a part whose Open may already have started work: its failure closes the
  // engine before Open reports it.
  virtual bool CloseOnFailedOpen() const { return false; }
};

}  // namespace zar::app
