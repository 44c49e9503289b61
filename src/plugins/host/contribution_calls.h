// What a contribution's call into its release's guest asks of the plugin host (actions,
// catalogue extractors, converters, virtual volumes): the registry reads that resolve
// the contribution, the grant lookup, the engine's readers that give a call its file's
// content, and the guest calls. The host implements it; a room that takes this instead
// of the host keeps no state on it and cannot change the registry.
#pragma once

#include <string>
#include <string_view>

#include "plugins/host/guest_calls.h"
#include "plugins/host/registry_reader.h"
#include "plugins/host/services.h"
#include "plugins/runtime/host_calls.h"

namespace zar::plugins {

class ContributionCalls : public virtual RegistryReader, public virtual GuestCalls {
 public:
  // The project the host serves; fixed when the host is built.
  virtual const std::string& ProjectRoot() const = 0;
  // The engine's readers and backends; set right after the host is built.
  virtual const EngineServices& Services() const = 0;
  // The grant of capability recorded for exactly content_digest of the plugin id. Takes
  // the host lock.
  virtual GrantLookup lookupGrant(std::string_view id, std::string_view content_digest,
                                  std::string_view capability) const = 0;
};

}  // namespace zar::plugins
