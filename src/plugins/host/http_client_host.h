// What the http.client room (http/) asks of the plugin host: the registry reads that
// decide whether a release may fetch and within which scope (its entry, approval and
// grants, and its stored manifest), and the engine's file-write backend a download
// streams into. The host implements it; a room that takes this instead of the host
// keeps no state on it and cannot change the registry.
#pragma once

#include "plugins/host/registry_reader.h"
#include "plugins/host/services.h"

namespace zar::plugins {

class HttpClientHost : public virtual RegistryReader {
 public:
  // The engine's readers and backends; set right after the host is built.
  virtual const EngineServices& Services() const = 0;
};

}  // namespace zar::plugins
