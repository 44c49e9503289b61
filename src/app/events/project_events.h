// Where the hub's plugin project events ("file.indexed", "scan.complete") go: the plugin
// host once one runs. This base answers as an engine without plugins does: no host, and
// every event is queued nowhere. The core's plugin seams implement it.
//
// Set once while the engine is built; the answers must be safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"

namespace zar::app {

class ProjectEventSink {
 public:
  virtual ~ProjectEventSink() = default;
  // Whether a plugin host runs in this engine.
  virtual bool hostLoaded() const { return false; }
  // Queues one project event of class cls; flush dispatches the host's batch now.
  virtual void enqueueProjectEvent(const base::Context& /*ctx*/, std::string_view /*cls*/,
                                   const std::string& /*payload*/, bool /*flush*/) {}
};

}  // namespace zar::app
