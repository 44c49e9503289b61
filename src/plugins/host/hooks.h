// What the plugin host hands to the plugin subsystems that sit beside it: project
// events, the service scheduler, plugin jobs, package runtimes, executable and
// contribution caches, the browser bridge and the search text of inspector rows. Each
// is a named seam: the lifecycle operations call it at the point where it belongs, and
// until its own subsystem fills it, it does nothing and answers empty, so those
// operations run their whole sequence. The index purges at the bottom are real.
//
// Thread safety: the free functions are safe from any thread; the Host methods that
// forward here say in host.h whether mu must be held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugins/host/registry.h"

namespace zar::plugins {

// One project event: the unit the event queue dispatches to subscribed plugins.
struct ProjectEvent {
  std::string Schema;
  std::string EventID;
  std::string RootEventID;
  std::string Class;
  std::string OccurredAt;
  std::optional<AnyMap> Payload;  // none is written as null, which no receiver accepts
  int64_t Depth = 0;
  std::string OriginPluginID;
  std::string OriginCallID;
};

// A root event of class: schema "zar.plugin.project-event/v1", a fresh call id as both
// event id and root event id, now in UTC with nanoseconds, depth 0, no origin.
ProjectEvent NewRootProjectEvent(std::string_view event_class, AnyMap payload);

// The pending "file.indexed" batch between two flushes: the first non-empty reason, the
// latest scan time and at most 64 distinct, trimmed paths in the order first seen.
struct FileIndexedBatch {
  std::string Reason;
  std::vector<std::string> Paths;
  std::string ScannedAt;
};

// A package runtime resolved from its 64-hex-digit key (contrib/package_runtimes.h).
struct PackageRuntimeSlot {
  std::string PluginID;
  std::string ContributionID;
  std::string ContentDigest;
  std::string RuntimeRoot;  // as declared, not normalised
  std::string RuntimeTransport;
  std::string ZipPath;  // the release's stored archive
};

// The process-wide cache of resolved package-runtime slots, shared by every Host and
// keyed by the trimmed, lower-cased key. Emptied whenever the set of installed or
// enabled releases changes, so no slot outlives the release it came from.
std::optional<PackageRuntimeSlot> cachedPackageRuntimeSlot(std::string_view key);
void cachePackageRuntimeSlot(std::string_view key, const PackageRuntimeSlot& slot);
void dropPackageRuntimeSlots();

// Filled by the subsystems that own them; absent on a Host until then.
struct ExecutableRegistry;      // executable contributions of the enabled releases (contrib/executables.h)
struct ContributionsSnapshot;   // contributions of the enabled plugins for the listing
struct CapabilitySelectorFile;  // the operator's capability-slot choices
class bridgeCoordinator;        // browser-bridge sessions of plugin iframes
class serviceScheduler;         // scheduled plugin services
struct JobsFile;                // the plugin jobs document
class jobRunner;                // the runner of plugin jobs
class jobEventHub;              // buffered job events for watchers

// The calls the lifecycle operations make into events, services, jobs, package
// runtimes and search text. Every method of this base does nothing and answers empty;
// the subsystems that own these calls install their own (Host::SetLifecycleHooks).
// None is called with the host lock held, except pluginSearchPaths.
class LifecycleHooks {
 public:
  virtual ~LifecycleHooks() = default;
  // Queues the event for the plugins subscribed to its class.
  virtual void EnqueueProjectEvent(const base::Context& ctx, const ProjectEvent& event);
  // Starts tracking the enabled service contributions of the plugin.
  virtual void OnServiceSchedulerPluginEnabled(const base::Context& ctx, std::string_view plugin_id);
  // Drains and removes every scheduled service of the plugin; reason "" means
  // "plugin.disable".
  virtual void OnServiceSchedulerPluginDisabled(const base::Context& ctx, std::string_view plugin_id,
                                                std::string_view reason);
  // Cancels every unfinished job of the plugin; a jobs file that cannot be read or
  // saved is returned, and then no job is announced as cancelled.
  virtual Status CancelPluginJobsForPlugin(std::string_view plugin_id);
  // Materialises the package runtimes of the release into the runtime cache.
  virtual void WarmPackageRuntimeForPlugin(std::string_view plugin_id, std::string_view content_digest);
  // The project paths whose search text comes from the plugin's inspector rows (of
  // that release when content_digest is not empty).
  virtual Result<std::vector<std::string>> pluginSearchPaths(std::string_view plugin_id,
                                                             std::string_view content_digest);
  // Recomputes the search text of the paths.
  virtual Status refreshSearchPaths(const base::Context& ctx, const std::vector<std::string>& paths);
  // The host is closing: creates the job runner when missing and marks it closed, so it
  // takes no new run, then cancels every running job and waits for all to end or ctx
  // to end ("Plugin jobs did not stop: %w").
  virtual Status StopJobRunnerContext(const base::Context& ctx);
  // Shuts every scheduled service down with the reason "serve.stop" when the scheduler
  // is active.
  virtual void StopServiceScheduler(const base::Context& ctx);
  // Turns an action result whose "output" asks for a background job
  // ("zar.plugin.job-submit/v1") into a queued job and answers the envelope with the
  // job's summary as its output; any other result comes back unchanged. The base
  // returns result as it is until the plugin jobs subsystem installs its own.
  virtual Result<std::string> augmentActionResultWithJobSubmit(const base::Context& ctx, std::string_view plugin_id,
                                                               std::string_view content_digest,
                                                               std::string_view action_id, std::string_view input,
                                                               std::string_view result);
  // The same for an event handler's answer; the base returns result as it is.
  virtual Result<std::string> augmentEventResultWithJobSubmit(const base::Context& ctx, std::string_view plugin_id,
                                                              std::string_view content_digest,
                                                              std::string_view result);
};

// Hooks that answer some calls themselves and hand every other call to the hooks that
// were installed before them (never null), so subsystems can be installed one over the
// other in any order. A subsystem derives from it and overrides only its own calls.
class ForwardingLifecycleHooks : public LifecycleHooks {
 public:
  explicit ForwardingLifecycleHooks(std::shared_ptr<LifecycleHooks> inner);
  void EnqueueProjectEvent(const base::Context& ctx, const ProjectEvent& event) override;
  void OnServiceSchedulerPluginEnabled(const base::Context& ctx, std::string_view plugin_id) override;
  void OnServiceSchedulerPluginDisabled(const base::Context& ctx, std::string_view plugin_id,
                                        std::string_view reason) override;
  Status CancelPluginJobsForPlugin(std::string_view plugin_id) override;
  void WarmPackageRuntimeForPlugin(std::string_view plugin_id, std::string_view content_digest) override;
  Result<std::vector<std::string>> pluginSearchPaths(std::string_view plugin_id,
                                                     std::string_view content_digest) override;
  Status refreshSearchPaths(const base::Context& ctx, const std::vector<std::string>& paths) override;
  Status StopJobRunnerContext(const base::Context& ctx) override;
  void StopServiceScheduler(const base::Context& ctx) override;
  Result<std::string> augmentActionResultWithJobSubmit(const base::Context& ctx, std::string_view plugin_id,
                                                       std::string_view content_digest, std::string_view action_id,
                                                       std::string_view input, std::string_view result) override;
  Result<std::string> augmentEventResultWithJobSubmit(const base::Context& ctx, std::string_view plugin_id,
                                                      std::string_view content_digest,
                                                      std::string_view result) override;

 protected:
  std::shared_ptr<LifecycleHooks> inner_;
};

// The index side tables of plugin results, in `files.sqlite` under `.zevarizov/db`. A
// project without that index has no rows, so each succeeds without creating it.
// Clears the plugin's record projections and deletes its plugin-inspector rows, in one
// write transaction.
Status purgePluginInspectorPartition(std::string_view root, std::string_view plugin_id);
// Deletes the plugin's executable-inspection rows.
Status purgeExecutableInspectPartition(std::string_view root, std::string_view plugin_id);
// Deletes the plugin-inspector rows of the old release; an old digest empty after
// trimming does nothing.
Status purgePluginInspectorOnDigestChange(std::string_view root, std::string_view plugin_id,
                                          std::string_view old_content_digest);
// The same for the executable-inspection rows.
Status purgeExecutableInspectOnDigestChange(std::string_view root, std::string_view plugin_id,
                                            std::string_view old_content_digest);

}  // namespace zar::plugins
