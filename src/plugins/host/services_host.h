// What the service scheduler's installation (services/scheduler.h) asks of the plugin
// host: the slot where the host keeps its scheduler, the registry reads and guest calls
// the scheduler is made over, and the hooks it puts itself behind. The host implements
// it; a room that takes this instead of the host cannot change the registry.
#pragma once

#include <memory>

#include "plugins/host/guest_calls.h"
#include "plugins/host/hooks.h"
#include "plugins/host/registry_reader.h"

namespace zar::plugins {

class ServicesHost : public virtual RegistryReader, public virtual GuestCalls {
 public:
  // The host's service scheduler, absent until services/ creates it; guarded by the
  // host lock.
  virtual std::shared_ptr<serviceScheduler>& Scheduler() = 0;
  // Installs hooks over those installed now (CurrentLifecycleHooks).
  virtual void SetLifecycleHooks(std::shared_ptr<LifecycleHooks> v) = 0;
};

}  // namespace zar::plugins
