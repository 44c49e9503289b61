// What the jobs room (jobs/) asks of the plugin host: what it keeps there (the jobs file
// as last read, the runner and its events), the project whose jobs file it is, the
// engine's backends that inspect, extract and commit a job's units, the record and the
// grant a submitted job is checked against, and the events and hooks of EventsHost, with
// the project event a finished job queues. The host implements it; a room that takes this
// instead of the host cannot change the registry.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "plugins/host/events_host.h"
#include "plugins/host/hooks.h"
#include "plugins/host/records.h"
#include "plugins/host/services.h"
#include "plugins/runtime/host_calls.h"

namespace zar::plugins {

// What the jobs room keeps on a host: the jobs file as last read and the runner with its
// events, each created on first use. Guarded by the host lock; the runner is created once
// through runnerOnce.
struct HostJobs {
  std::shared_ptr<JobsFile> file;
  std::shared_ptr<plugins::jobRunner> runner;
  std::once_flag runnerOnce;
  std::shared_ptr<jobEventHub> events;
};

class JobsHost : public EventsHost, public virtual runtime::GrantReader {
 public:
  // What the jobs room keeps on the host.
  virtual HostJobs& Jobs() = 0;
  // The project the host serves; fixed when the host is built.
  virtual const std::string& ProjectRoot() const = 0;
  // The engine's readers and backends; set right after the host is built.
  virtual const EngineServices& Services() const = 0;
  // The record of one plugin; expects the host lock held.
  virtual Result<Record> PluginGetLocked(std::string_view id) const REQUIRES(Mutex()) = 0;
  // lookupGrant (GrantReader) with the host lock held by the caller.
  virtual GrantLookup lookupGrantLocked(std::string_view id, std::string_view content_digest,
                                        std::string_view capability) const REQUIRES(Mutex()) = 0;
  // Hands a project event to the dispatcher installed in the hooks. Not with the lock held.
  virtual void EnqueueProjectEvent(const base::Context& ctx, const ProjectEvent& event) = 0;
};

}  // namespace zar::plugins
