// What a room that calls a release's guest asks of the plugin host: the worker
// supervisor, made on first use, the release's workers started with the runtime states
// on the way, where its archive and module are, the handler that answers its guest's
// host calls and the invocation audit; and, for what the guest answered, the hooks of
// the subsystems beside the host and the server's log. The host implements it; a room
// that takes this instead of the host cannot change the registry. None of these may be
// called with the host lock held.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "plugins/host/hooks.h"
#include "plugins/runtime/start.h"
#include "plugins/runtime/worker.h"

namespace zar::plugins::runtime {
class runtimeSupervisor;  // plugins/runtime/supervisor.h
}  // namespace zar::plugins::runtime

namespace zar::plugins {

class GuestCalls {
 public:
  virtual ~GuestCalls() = default;
  // Creates the worker supervisor once; later and concurrent calls find it.
  virtual void ensureRuntime() = 0;
  // The worker supervisor; null until ensureRuntime created it.
  virtual const std::shared_ptr<runtime::runtimeSupervisor>& Runtime() const = 0;
  // Has count workers of the release run.
  virtual zar::Status startRuntimeWorkers(std::string_view id, std::string_view content_digest, int count) = 0;
  // The stored archive of the release and its manifest's module ("" when none).
  virtual Result<runtime::RuntimePaths> runtimePaths(std::string_view id, std::string_view content_digest) = 0;
  // The handler that answers a guest's host calls through the host's table.
  virtual runtime::HostCallHandler hostCallHandler() const = 0;
  // The hook that would record a call's guest log lines.
  virtual runtime::InvokeAudit beginInvokeLogAudit(std::string_view id, std::string_view content_digest,
                                                   std::string_view operation) = 0;
  // The hooks installed now (never null).
  virtual std::shared_ptr<LifecycleHooks> CurrentLifecycleHooks() const = 0;
  // One line on the server's log; nothing without one.
  virtual void LogEvent(std::string_view level, std::string_view event, std::initializer_list<std::string_view> kv) = 0;
};

}  // namespace zar::plugins
