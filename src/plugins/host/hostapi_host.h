// What the host APIs' registration (hostapi/host_calls.h) asks of the plugin host: the
// engine's readers and backends the files, index, media and vector calls read through,
// the project they read, the grant lookup of a read selection, the registry reads of the
// effective write grant and the slot of the page blob store. The host implements it; a
// room that takes this instead of the host keeps no state on it and cannot change the
// registry.
#pragma once

#include <string>

#include "plugins/host/page_blobs_host.h"
#include "plugins/host/registry_reader.h"
#include "plugins/host/services.h"
#include "plugins/runtime/host_calls.h"

namespace zar::plugins {

class HostApiHost : public virtual RegistryReader, public virtual runtime::GrantReader, public PageBlobsHost {
 public:
  // The project the host serves; fixed when the host is built.
  virtual const std::string& ProjectRoot() const = 0;
  // The engine's readers and backends; set right after the host is built.
  virtual const EngineServices& Services() const = 0;
};

}  // namespace zar::plugins
