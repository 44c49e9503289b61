// What a lifecycle operation asks of the plugin host: its registry transactions, and the
// calls it makes once the registry says a release came into service or left it: the
// release's workers started or stopped, the search paths of its rows worked out and
// refreshed, the service scheduler told, its jobs cancelled, its package runtime warmed
// and the lifecycle event queued (the seams of hooks.h). The host implements it. None of
// the calls below may be made with the lock held, except pluginSearchPaths, which
// expects it held.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugins/host/registry_transactions.h"

namespace zar::plugins {

class LifecycleHost : public RegistryTransactions {
 public:
  virtual zar::Status startRuntimeWorkers(std::string_view id, std::string_view content_digest, int count) = 0;
  virtual void stopRuntime(std::string_view id) = 0;
  virtual void OnServiceSchedulerPluginEnabled(const base::Context& ctx, std::string_view id) = 0;
  virtual void OnServiceSchedulerPluginDisabled(const base::Context& ctx, std::string_view id,
                                                std::string_view reason) = 0;
  virtual zar::Status CancelPluginJobsForPlugin(std::string_view id) = 0;
  virtual void WarmPackageRuntimeForPlugin(std::string_view id, std::string_view content_digest) = 0;
  virtual Result<std::vector<std::string>> pluginSearchPaths(std::string_view id, std::string_view content_digest) = 0;
  virtual zar::Status refreshSearchPaths(const base::Context& ctx, const std::vector<std::string>& paths) = 0;
  // The lifecycle event of class ("plugin.enabled", "plugin.disabled") for the release.
  virtual void emitPluginLifecycleEvent(const base::Context& ctx, std::string_view event_class, std::string_view id,
                                        std::string_view content_digest) = 0;
};

}  // namespace zar::plugins
