// What the project-event dispatcher asks of the plugin host: the events it keeps (the
// file.indexed batch and the delivery counters of each root), the registry reads that
// find an event's receivers, the guest calls that deliver it, and the installation of
// its lifecycle hooks. The host implements it.
#pragma once

#include <memory>

#include "plugins/host/event_chains.h"
#include "plugins/host/guest_calls.h"
#include "plugins/host/hooks.h"
#include "plugins/host/registry_reader.h"

namespace zar::plugins {

class EventsHost : public virtual RegistryReader, public virtual GuestCalls {
 public:
  // What project events keep on the host; its lock is a leaf.
  virtual HostEvents& Events() = 0;
  // Installs hooks over those installed now (CurrentLifecycleHooks).
  virtual void SetLifecycleHooks(std::shared_ptr<LifecycleHooks> v) = 0;
};

}  // namespace zar::plugins
